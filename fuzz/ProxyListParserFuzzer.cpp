// The list parser against a byte-by-byte reading of the same body: every line after the first
// that begins with an ASCII digit and is ended by a line feed, without that line feed.

#include "ProxyListParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string_view> referenceEntries(std::string_view body)
{
    std::vector<std::string_view> entries;
    std::size_t lineStart = 0;
    bool firstLine = true;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\n')
            continue;
        if (!firstLine && i > lineStart && body[lineStart] >= '0' && body[lineStart] <= '9')
            entries.push_back(body.substr(lineStart, i - lineStart));
        firstLine = false;
        lineStart = i + 1;
    }
    return entries;
}

[[noreturn]] void mismatch(const char* form, std::size_t expected, std::size_t got)
{
    std::fprintf(stderr, "parser mismatch (%s form): %zu entries expected, %zu yielded\n", form,
                 expected, got);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string_view> expected = referenceEntries(body);

    std::vector<std::string_view> yielded;
    tessivar::ExtractProxyEntries(body, [&](std::string_view entry) { yielded.push_back(entry); });
    // Views, not only bytes: each entry must point at its own place in the body.
    if (yielded.size() != expected.size())
        mismatch("callback", expected.size(), yielded.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (yielded[i].data() != expected[i].data() || yielded[i].size() != expected[i].size())
            mismatch("callback", expected.size(), i);

    const std::vector<std::string_view> collected = tessivar::ExtractProxyEntries(body);
    if (collected != expected)
        mismatch("vector", expected.size(), collected.size());
    return 0;
}
