/*
 * Maps a country typed by the user to its row in CountryTable, and lists the same table as text
 * for usage messages. Both count rows in the table's own order from 0, so the numbers printed are
 * the numbers accepted.
 */
#include "CountryArgument.h"

#include "Countries.h"

#include <algorithm>
#include <charconv>

namespace tessivar::cli {

namespace {

char asciiUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Only the argument is folded to upper case, so a table code must be stored in upper case to
// match.
bool equalsCodeIgnoringCase(std::string_view argument, std::string_view code)
{
    return argument.size() == code.size() &&
           std::equal(argument.begin(), argument.end(), code.begin(),
                      [](char a, char b) { return asciiUpper(a) == b; });
}

} // namespace

std::optional<int> resolveCountry(std::string_view argument)
{
    const int rows = static_cast<int>(CountryTable.size());
    for (int row = 0; row < rows; ++row) {
        if (equalsCodeIgnoringCase(argument, CountryTable[static_cast<std::size_t>(row)].code)) {
            return row;
        }
    }

    // from_chars alone would take a leading "-" and stop at trailing text; both are refused.
    if (!argument.empty() && std::all_of(argument.begin(), argument.end(),
                                         [](char c) { return c >= '0' && c <= '9'; })) {
        int row = -1;
        const auto [end, error] =
            std::from_chars(argument.data(), argument.data() + argument.size(), row);
        // "007" gives row 7. A number too big for int sets error, and one past the last row fails
        // the final test.
        if (error == std::errc() && end == argument.data() + argument.size() && row < rows) {
            return row;
        }
        // An all-digit argument ends here and is not tried as a name.
        return std::nullopt;
    }

    for (int row = 0; row < rows; ++row) {
        if (argument == CountryTable[static_cast<std::size_t>(row)].displayName) {
            return row;
        }
    }
    return std::nullopt;
}

std::string validCountriesText()
{
    std::string text;
    for (std::size_t row = 0; row < CountryTable.size(); ++row) {
        text += "  ";
        text += CountryTable[row].code;
        // One space fewer from row 10 on keeps the names lined up.
        text += row < 10 ? "   " : "  ";
        text += std::to_string(row);
        text += "  ";
        text += CountryTable[row].displayName;
        text += '\n';
    }
    return text;
}

} // namespace tessivar::cli
