#pragma once

#include "AsciiText.h"
#include "ProxyTypes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

// What the two readers of a fetched list share (the scan for ADDRESS:PORT in CandidateScan.cpp and
// the FieldReader): how a number, an address and a port are read, and the Collector they both hand
// their finds to. Everything a reader calls per byte is inline here.
namespace tessivar::service::reading {

// Reads `digits` decimal digits at most from text[i...]; false when there are none or more.
inline bool readNumber(std::string_view text, std::size_t& i, std::size_t maxDigits,
                       std::uint32_t& value)
{
    const std::size_t start = i;
    value = 0;
    while (i < text.size() && asciiDigit(text[i])) {
        if (i - start == maxDigits)
            return false;
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
        ++i;
    }
    return i > start;
}

// A token that is an IPv4 address and nothing else, read as readAddressAndPort reads one.
inline bool wholeAddress(std::string_view token, std::uint32_t& address)
{
    std::size_t i = 0;
    address = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (i >= token.size() || token[i] != '.')
                return false;
            ++i;
        }
        const std::size_t start = i;
        std::uint32_t value = 0;
        if (!readNumber(token, i, 3, value) || value > 255 ||
            (i - start > 1 && token[start] == '0'))
            return false;
        address = (address << 8) | value;
    }
    return i == token.size();
}

// A token that is a port of 1..65535 in at most five digits and nothing else.
inline bool wholePort(std::string_view token, std::uint16_t& port)
{
    std::size_t i = 0;
    std::uint32_t value = 0;
    if (!readNumber(token, i, 5, value) || i != token.size() || value == 0 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Which types a row or an object names, one bit per ProxyType; none: the source decides.
using TypeSet = unsigned;

inline TypeSet typeBit(ProxyType type)
{
    return 1u << static_cast<unsigned>(type);
}

// The candidates of one reading: distinct keys in the order the page gives them, so that the
// first `max` are kept; the set stays as small as the result, however long the page is.
class Collector final
{
public:
    Collector(std::size_t max, std::optional<ProxyType> label) : m_max(max), m_label(label) {}

    bool full() const { return m_keys.size() >= m_max; }

    // A candidate is packed into one integer, so that a list of millions sorts without
    // allocating.
    void keep(std::uint32_t address, std::uint16_t port, ProxyType type)
    {
        const std::uint64_t key = (std::uint64_t{address} << 24) | (std::uint64_t{port} << 8) |
                                  static_cast<std::uint64_t>(type);
        if (m_keys.size() < m_max && m_seen.insert(key).second)
            m_keys.push_back(key);
    }

    // The types `named` holds; else the source's label; else every type.
    void keepAll(std::uint32_t address, std::uint16_t port, TypeSet named)
    {
        if (named != 0) {
            for (ProxyType type : AllProxyTypes)
                if (named & typeBit(type))
                    keep(address, port, type);
        } else if (m_label) {
            keep(address, port, *m_label);
        } else {
            for (ProxyType type : AllProxyTypes)
                keep(address, port, type);
        }
    }

    // In canonical order.
    std::vector<Candidate> candidates();

private:
    std::size_t m_max;
    std::optional<ProxyType> m_label;
    std::vector<std::uint64_t> m_keys;
    std::unordered_set<std::uint64_t> m_seen;
};

} // namespace tessivar::service::reading
