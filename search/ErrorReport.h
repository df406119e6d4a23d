#pragma once

#include <string>
#include <string_view>

namespace tessivar {

// The text the standard error report shows for an error message (UTF-8): the message with a
// full stop appended, unless it is empty or its last character sorts at or below "." (control
// characters, the space, and "!" up to "."). A multibyte character counts as one character,
// which always sorts above ".".
std::string errorReportText(std::string_view message);

} // namespace tessivar
