#pragma once

#include <algorithm>
#include <string>
#include <string_view>

// Small helpers for the ASCII texts of protocol heads: letter case is folded for ASCII only,
// so that no locale changes how a header name compares. No Qt, so every program may share it.
namespace tessivar {

inline char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Blanks, and the CR that a line cut at LF keeps when its text ended lines with CR LF.
inline constexpr std::string_view BlanksAndCr = " \t\r";

// The text without leading and trailing blanks (spaces and tabs, unless told otherwise).
inline std::string_view trim(std::string_view text, std::string_view blanks = " \t")
{
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

inline std::string lower(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), asciiLower);
    return result;
}

inline bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return asciiLower(x) == asciiLower(y);
           });
}

// Whether text begins with prefix, letter case aside.
inline bool iequalsPrefix(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

} // namespace tessivar
