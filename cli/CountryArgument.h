#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessivar::cli {

// Turns one COUNTRY argument into a row of the country table. Accepted, in this order: a code
// in any letter case ("de", "De"), a row number written in decimal digits ("5"), or a display
// name exactly as the table spells it in UTF-8 ("德国"). Anything else has no row.
std::optional<int> resolveCountry(std::string_view argument);

// One line per row, "  CODE  row  name", for usage messages.
std::string validCountriesText();

} // namespace tessivar::cli
