/*
 * Turns the packed integer keys a Collector gathered into a sorted list of candidates with their
 * addresses as text, and leaves the Collector empty.
 */
#include "CandidateReading.h"

#include <algorithm>

namespace tessivar::service::reading {

namespace {

// Dotted decimal into `out`, which has room for 15 characters; returns the length.
std::size_t formatAddress(std::uint32_t address, char* out)
{
    char* const start = out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned octet = (address >> shift) & 0xff;
        if (octet >= 100)
            *out++ = static_cast<char>('0' + octet / 100);
        // Tests the whole octet, not its tens digit, so that an inner zero is kept: 105 gives 1,
        // 0, 5.
        if (octet >= 10)
            *out++ = static_cast<char>('0' + octet / 10 % 10);
        *out++ = static_cast<char>('0' + octet % 10);
        if (shift > 0)
            *out++ = '.';
    }
    return static_cast<std::size_t>(out - start);
}

} // namespace

// In canonical order.
std::vector<Candidate> Collector::candidates()
{
    m_seen = {};
    std::sort(m_keys.begin(), m_keys.end());
    std::vector<Candidate> candidates;
    candidates.reserve(m_keys.size());
    char address[16];
    for (std::uint64_t key : m_keys) {
        Candidate& candidate = candidates.emplace_back();
        // No terminator is written; the returned length alone bounds the text.
        candidate.address.assign(address,
                                 formatAddress(static_cast<std::uint32_t>(key >> 24), address));
        candidate.port = static_cast<std::uint16_t>((key >> 8) & 0xffff);
        candidate.type = static_cast<ProxyType>(key & 0xff);
    }
    // Emptied together with m_seen, or keep would refuse these keys later as duplicates.
    m_keys = {};
    return candidates;
}

} // namespace tessivar::service::reading
