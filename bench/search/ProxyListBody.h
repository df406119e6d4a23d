#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

namespace tessivar::bench {

// A proxy-list answer as the service writes one, made up deterministically: a heading line,
// then entryCount entries like "123.45.67.89:8080", half ending in CR LF and half in LF alone,
// with a few lines between them that are not entries (a comment, an empty line, an indented
// address, a line of text that begins with a letter). The last line ends with a line feed, so
// every entry counts. With the default count the body is about 57 MB.
inline std::string makeProxyListBody(std::size_t entryCount = 3'000'000)
{
    std::string body;
    body.reserve(entryCount * 20 + 4096);
    body += "Proxy list - free public proxies, updated hourly\r\n";

    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state]() {
        // xorshift64*: fast, and the same list on every machine.
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return static_cast<std::uint32_t>((state * 0x2545F4914F6CDD1Dull) >> 32);
    };
    static constexpr unsigned Ports[] = {80, 8080, 3128, 1080, 8888, 443, 80, 999, 81, 8118};

    char line[64];
    for (std::size_t i = 0; i < entryCount; ++i) {
        if (i % 250'000 == 125'000) {
            switch ((i / 250'000) % 4) {
            case 0:
                body += "# checked within the last hour\r\n";
                break;
            case 1:
                body += "\r\n";
                break;
            case 2:
                body += " 10.0.0.1:3128\r\n";
                break;
            default:
                body += "Anonymous proxies follow\n";
                break;
            }
        }
        const std::uint32_t r = next();
        // First octet 1 to 223 (no 0, multicast or reserved), the others 0 to 255.
        const unsigned a = 1 + r % 223;
        const unsigned b = (r >> 8) & 0xFF;
        const unsigned c = (r >> 16) & 0xFF;
        const unsigned d = next() & 0xFF;
        const unsigned port = Ports[next() % std::size(Ports)];
        const bool crlf = (r >> 24) % 2 != 0;
        const int n = std::snprintf(line, sizeof line, "%u.%u.%u.%u:%u%s", a, b, c, d, port,
                                    crlf ? "\r\n" : "\n");
        body.append(line, static_cast<std::size_t>(n));
    }
    return body;
}

} // namespace tessivar::bench
