#include "CandidateScan.h"

#include "AsciiText.h"
#include "CandidateReading.h"
#include "FieldReader.h"

namespace tessivar::service {

namespace {

using reading::readNumber;

// The type a scheme prefix right before an address gives, when there is one. `known` is false
// for a prefix that names no proxy type (an ftp:// link, say).
struct Prefix
{
    bool present = false;
    bool known = false;
    ProxyType type = ProxyType::Http;
};

Prefix prefixBefore(std::string_view text, std::size_t at)
{
    Prefix prefix;
    if (at < 3 || text.compare(at - 3, 3, "://") != 0)
        return prefix;
    std::size_t start = at - 3;
    while (start > 0 && asciiAlnum(text[start - 1]))
        --start;
    const std::size_t length = at - 3 - start;
    if (length == 0 || length > 7)
        return prefix;
    prefix.present = true;
    char scheme[8] = {};
    for (std::size_t i = 0; i < length; ++i)
        scheme[i] = asciiLower(text[start + i]);
    const std::string_view name(scheme, length);
    static constexpr std::pair<std::string_view, ProxyType> Schemes[] = {
        {"http", ProxyType::Http},     {"https", ProxyType::ConnectTunnel},
        {"socks4", ProxyType::Socks4}, {"socks4a", ProxyType::Socks4},
        {"socks5", ProxyType::Socks5}, {"socks5h", ProxyType::Socks5}};
    for (const auto& [schemeName, type] : Schemes) {
        if (name == schemeName) {
            prefix.known = true;
            prefix.type = type;
        }
    }
    return prefix;
}

// ip:port at text[i...]: four octets without leading zeros, then a port of 1..65535 in at most
// five digits. On success `i` is past the port.
bool readAddressAndPort(std::string_view text, std::size_t& i, std::uint32_t& address,
                        std::uint16_t& port)
{
    address = 0;
    for (int octet = 0; octet < 4; ++octet) {
        const std::size_t start = i;
        std::uint32_t value = 0;
        if (!readNumber(text, i, 3, value) || value > 255 || (i - start > 1 && text[start] == '0'))
            return false;
        address = (address << 8) | value;
        const char expected = octet < 3 ? '.' : ':';
        if (i >= text.size() || text[i] != expected)
            return false;
        ++i;
    }
    std::uint32_t value = 0;
    if (!readNumber(text, i, 5, value) || value == 0 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

} // namespace

std::uint64_t candidatesHash(const std::vector<Candidate>& candidates)
{
    // FNV-1a, 64 bits: stable across runs, unlike std::hash.
    std::uint64_t hash = 0xcbf29ce484222325;
    const auto add = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 0x100000001b3;
    };
    for (const Candidate& c : candidates) {
        for (char ch : c.address)
            add(static_cast<unsigned char>(ch));
        add(':');
        add(static_cast<unsigned char>(c.port >> 8));
        add(static_cast<unsigned char>(c.port & 0xff));
        add(static_cast<unsigned char>(c.type));
    }
    return hash;
}

std::vector<Candidate> extractCandidates(std::string_view text, std::optional<ProxyType> label,
                                         std::size_t max)
{
    reading::Collector out(max, label);
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && !out.full()) {
        if (!asciiDigit(text[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        const bool found = readAddressAndPort(text, i, address, port);
        if (!found) {
            // Skip the rest of this run of digits and dots, so that no address is read out of
            // the middle of a longer one ("1.2.3.4.5:80" holds none).
            i = start;
            while (i < n && (asciiDigit(text[i]) || text[i] == '.'))
                ++i;
            continue;
        }
        const Prefix prefix = prefixBefore(text, start);
        if (prefix.present && !prefix.known)
            continue;
        if (prefix.present)
            out.keep(address, port, prefix.type);
        else
            out.keepAll(address, port, 0);
    }
    // Then the pages that keep the address and the port apart: table rows and objects.
    reading::FieldReader(text, out).run();
    return out.candidates();
}

} // namespace tessivar::service
