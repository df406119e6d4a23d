#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessivar {

// Picks the entries out of the service's plain-text answer: every line after the first that
// begins with an ASCII digit and is ended by a line feed, taken whole without that line feed
// (a carriage return before it stays). Bytes are never decoded; the views point into body.
// onEntry(std::string_view) is called once per entry, in body order.
namespace detail {

// Bit i set where block[i] is a line feed, for the 64 bytes at block.
inline std::uint64_t lineFeedMask64(const char* block)
{
#if defined(__SSE2__)
    const __m128i lineFeed = _mm_set1_epi8('\n');
    std::uint64_t mask = 0;
    for (std::ptrdiff_t i = 0; i < 4; ++i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
        const auto bits =
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lineFeed)));
        mask |= static_cast<std::uint64_t>(bits) << (16 * i);
    }
    return mask;
#else
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) {
        mask |= static_cast<std::uint64_t>(block[i] == '\n') << i;
    }
    return mask;
#endif
}

} // namespace detail

template <class OnEntry> void ExtractProxyEntries(std::string_view body, OnEntry&& onEntry)
{
    const char* const begin = body.data();
    const char* const end = begin + body.size();
    // The line feeds are visited in order. Each one ends the entry that began after the one
    // before it, if that line began with a digit, and opens an entry when a digit follows it.
    // The first line never has a line feed before it; an entry still open at the end has no
    // line feed after it: neither is ever yielded.
    const char* entry = nullptr;
    auto atLineFeed = [&](const char* lineFeed) {
        if (entry) {
            onEntry(std::string_view(entry, static_cast<std::size_t>(lineFeed - entry)));
        }
        const char* const next = lineFeed + 1;
        entry = (next != end && static_cast<unsigned char>(*next - '0') <= 9) ? next : nullptr;
    };

    // Lines are short (about 20 bytes): finding the line feeds of 64 bytes at once beats a
    // memchr call per line.
    const char* block = begin;
    for (; end - block >= 64; block += 64) {
        for (std::uint64_t mask = detail::lineFeedMask64(block); mask; mask &= mask - 1) {
            atLineFeed(block + std::countr_zero(mask));
        }
    }
    for (const char* p = block;
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))));
         ++p) {
        atLineFeed(p);
    }
}

inline std::vector<std::string_view> ExtractProxyEntries(std::string_view body)
{
    std::vector<std::string_view> entries;
    ExtractProxyEntries(body, [&entries](std::string_view entry) { entries.push_back(entry); });
    return entries;
}

} // namespace tessivar
