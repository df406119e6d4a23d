#include "ErrorReport.h"

namespace tessivar {

std::string errorReportText(std::string_view message)
{
    std::string text(message);
    if (text.empty()) {
        return text;
    }
    // The last byte of a multibyte UTF-8 character is 0x80 or above, so it sorts above "." as
    // the whole character does.
    const auto last = static_cast<unsigned char>(text.back());
    if (last > static_cast<unsigned char>('.')) {
        text += '.';
    }
    return text;
}

} // namespace tessivar
