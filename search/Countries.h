#pragma once

#include "Errors.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace tessivar {

// One row of the country list: the name the user sees and the code the service is sent.
struct Country
{
    std::string_view displayName; // UTF-8
    std::string_view code;        // two upper-case ASCII letters
};

// The eleven rows of the country list, in the order the window shows them; the row number is
// the index of the selected item.
inline constexpr std::array<Country, 11> CountryTable{{
    {"中国", "CN"},
    {"美国", "US"},
    {"俄罗斯", "RU"},
    {"巴西", "BR"},
    {"法国", "FR"},
    {"德国", "DE"},
    {"乌克兰", "UA"},
    {"波兰", "PL"},
    {"印度尼西亚", "ID"},
    {"日本", "JP"},
    {"英国", "GB"},
}};

// The country at row; the one bounds check of a row number, raising EListError outside the
// table.
inline const Country& countryAt(int row)
{
    if (row < 0 || static_cast<std::size_t>(row) >= CountryTable.size())
        throw EListError(row);
    return CountryTable[static_cast<std::size_t>(row)];
}

// Base address of the proxy-list service; the country code is appended directly. Built in is
// the local tessivar-service on its default listen address, which the programs start themselves
// when nothing answers there.
inline constexpr std::string_view ProxyListAddress =
    "http://127.0.0.1:8642/proxy_list.txt?country=";

} // namespace tessivar
