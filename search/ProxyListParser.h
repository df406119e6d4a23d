#pragma once

#include <cstring>
#include <string_view>
#include <vector>

namespace tessivar {

// Picks the entries out of the service's plain-text answer: every line after the first that
// begins with an ASCII digit and is ended by a line feed, taken whole without that line feed
// (a carriage return before it stays). Bytes are never decoded; the views point into body.
// onEntry(std::string_view) is called once per entry, in body order.
template <class OnEntry>
void ExtractProxyEntries(std::string_view body, OnEntry&& onEntry)
{
    const char* const end = body.data() + body.size();
    const char* p = body.data();
    // Each turn of the loop stands on a line feed; the first line is never an entry.
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
        const char* const start = p + 1;
        if (start == end) {
            break;
        }
        if (static_cast<unsigned char>(*start - '0') > 9) {
            p = start;
            continue;
        }
        const char* const lineEnd =
            static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(end - start)));
        if (!lineEnd) {
            break; // a last line without its line feed is not an entry
        }
        onEntry(std::string_view(start, static_cast<std::size_t>(lineEnd - start)));
        p = lineEnd;
    }
}

inline std::vector<std::string_view> ExtractProxyEntries(std::string_view body)
{
    // Counting first costs one more scan but sizes the vector once: growing it step by step
    // would copy it again and again and touch about twice the memory, which for an answer of
    // millions of entries costs more than the scan.
    std::size_t count = 0;
    ExtractProxyEntries(body, [&count](std::string_view) { ++count; });
    std::vector<std::string_view> entries;
    entries.reserve(count);
    ExtractProxyEntries(body, [&entries](std::string_view entry) { entries.push_back(entry); });
    return entries;
}

} // namespace tessivar
