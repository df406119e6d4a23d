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

inline char asciiUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool asciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Space, tab, the two line ends, vertical tab and form feed: what C's isspace takes in the "C"
// locale, whatever the locale is.
inline bool asciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline bool asciiAlpha(char c)
{
    const char lowered = asciiLower(c);
    return lowered >= 'a' && lowered <= 'z';
}

inline bool asciiAlnum(char c)
{
    const char lowered = asciiLower(c);
    return asciiDigit(c) || (lowered >= 'a' && lowered <= 'z');
}

// Blanks, and the CR that a line cut at LF keeps when its text ended lines with CR LF.
inline constexpr std::string_view BlanksAndCr = " \t\r";
// Blanks and both line ends, for a text that may still hold its line breaks.
inline constexpr std::string_view BlanksAndLineEnds = " \t\r\n";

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

// Bytes as lower-case hexadecimal, two digits each.
inline std::string hexText(const unsigned char* bytes, std::size_t size)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = Digits[bytes[i] >> 4];
        text[2 * i + 1] = Digits[bytes[i] & 0x0f];
    }
    return text;
}

} // namespace tessivar
