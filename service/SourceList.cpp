#include "SourceList.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <unordered_set>

namespace tessivar::service {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

char lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(),
                                                      [](char p, char t) { return p == lower(t); });
}

std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> result;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !isSpace(line[i]))
            ++i;
        if (i > start)
            result.push_back(line.substr(start, i - start));
    }
    return result;
}

bool isSourceUrl(std::string_view url)
{
    for (std::string_view scheme : {"http://", "https://"}) {
        if (startsWithIgnoringCase(url, scheme)) {
            const std::string_view rest = url.substr(scheme.size());
            return !rest.empty() && rest.front() != '/' && rest.front() != ':' &&
                   rest.front() != '?' && rest.front() != '#';
        }
    }
    return false;
}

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
    while (start > 0 && std::isalnum(static_cast<unsigned char>(text[start - 1])))
        --start;
    const std::size_t length = at - 3 - start;
    if (length == 0 || length > 7)
        return prefix;
    prefix.present = true;
    char scheme[8] = {};
    for (std::size_t i = 0; i < length; ++i)
        scheme[i] = lower(text[start + i]);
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

// Reads `digits` decimal digits at most from text[i...]; false when there are none or more.
bool readNumber(std::string_view text, std::size_t& i, std::size_t maxDigits, std::uint32_t& value)
{
    const std::size_t start = i;
    value = 0;
    while (i < text.size() && isDigit(text[i])) {
        if (i - start == maxDigits)
            return false;
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
        ++i;
    }
    return i > start;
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

// Dotted decimal into `out`, which has room for 15 characters; returns the length.
std::size_t formatAddress(std::uint32_t address, char* out)
{
    char* const start = out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned octet = (address >> shift) & 0xff;
        if (octet >= 100)
            *out++ = static_cast<char>('0' + octet / 100);
        if (octet >= 10)
            *out++ = static_cast<char>('0' + octet / 10 % 10);
        *out++ = static_cast<char>('0' + octet % 10);
        if (shift > 0)
            *out++ = '.';
    }
    return static_cast<std::size_t>(out - start);
}

// A candidate packed into one integer, so that a list of millions sorts without allocating.
std::uint64_t pack(std::uint32_t address, std::uint16_t port, ProxyType type)
{
    return (std::uint64_t{address} << 24) | (std::uint64_t{port} << 8) |
           static_cast<std::uint64_t>(type);
}

} // namespace

std::vector<std::string> SourceSpec::urls() const
{
    std::vector<std::string> all{url};
    all.insert(all.end(), alternatives.begin(), alternatives.end());
    return all;
}

std::vector<SourceSpec> parseSources(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    std::vector<SourceSpec> sources;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        line = line.substr(0, line.find('#'));

        const std::vector<std::string_view> parts = words(line);
        if (parts.empty())
            continue;
        const auto fail = [lineNumber](const std::string& why) {
            throw std::runtime_error("line " + std::to_string(lineNumber) + ": " + why);
        };
        SourceSpec spec;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string_view part = parts[i];
            if (spec.label)
                fail("more than addresses and a type: " + std::string(part));
            if (isSourceUrl(part)) {
                if (i == 0)
                    spec.url = part;
                else
                    spec.alternatives.emplace_back(part);
                continue;
            }
            if (i == 0 || part.find("://") != std::string_view::npos)
                fail("not an http:// or https:// address: " + std::string(part));
            std::string label(part);
            std::transform(label.begin(), label.end(), label.begin(), lower);
            spec.label = parseProxyType(label);
            if (!spec.label)
                fail("unknown type " + std::string(part) + " (http, https, socks4 or socks5)");
        }
        sources.push_back(std::move(spec));
    }
    return sources;
}

const std::vector<SourceSpec>& defaultSources()
{
    // Lists kept up to date for years, each refreshed at least daily; the README names them with
    // their hosts, formats and terms. A list kept on GitHub is also read through jsDelivr's two
    // CDN names, which answer where raw.githubusercontent.com cannot be reached; the lists kept
    // off GitHub are the plain-text exports of two free list sites.
    struct GitHubList
    {
        const char* repository; // OWNER/REPO
        const char* branch;
        const char* path;
        const char* label; // empty: the lines carry their types, or there is none
    };
    static constexpr GitHubList OnGitHub[] = {
        {"TheSpeedX/PROXY-List", "master", "http.txt", "http"},
        {"TheSpeedX/PROXY-List", "master", "socks4.txt", "socks4"},
        {"TheSpeedX/PROXY-List", "master", "socks5.txt", "socks5"},
        {"monosans/proxy-list", "main", "proxies/http.txt", "http"},
        {"monosans/proxy-list", "main", "proxies/socks4.txt", "socks4"},
        {"monosans/proxy-list", "main", "proxies/socks5.txt", "socks5"},
        {"proxifly/free-proxy-list", "main", "proxies/all/data.txt", ""},
        {"clarketm/proxy-list", "master", "proxy-list-raw.txt", ""},
    };
    static constexpr const char* OffGitHub[] = {
        "https://api.proxyscrape.com/v2/?request=displayproxies&protocol=http&timeout=10000"
        "&country=all&ssl=all&anonymity=all http",
        "https://api.proxyscrape.com/v2/?request=displayproxies&protocol=socks4&timeout=10000"
        "&country=all socks4",
        "https://api.proxyscrape.com/v2/?request=displayproxies&protocol=socks5&timeout=10000"
        "&country=all socks5",
        "https://spys.me/proxy.txt http",
        "https://spys.me/socks.txt socks5",
    };
    static const std::vector<SourceSpec> sources = [] {
        std::string text;
        for (const GitHubList& list : OnGitHub) {
            const std::string repository = list.repository, branch = list.branch, path = list.path;
            text += "https://raw.githubusercontent.com/" + repository + "/" + branch + "/" + path;
            for (const char* cdn : {"cdn", "fastly"})
                text += " https://" + std::string(cdn) + ".jsdelivr.net/gh/" + repository + "@" +
                        branch + "/" + path;
            text += " " + std::string(list.label) + "\n";
        }
        for (const char* line : OffGitHub)
            text += std::string(line) + "\n";
        return parseSources(text);
    }();
    return sources;
}

std::vector<Candidate> extractCandidates(std::string_view text, std::optional<ProxyType> label,
                                         std::size_t max)
{
    // Distinct keys in the order the list gives them, so that the first `max` are kept; the set
    // stays as small as the result, however long the list is.
    std::vector<std::uint64_t> keys;
    std::unordered_set<std::uint64_t> seen;
    const auto keep = [&](std::uint64_t key) {
        if (keys.size() < max && seen.insert(key).second)
            keys.push_back(key);
    };
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && keys.size() < max) {
        if (!isDigit(text[i])) {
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
            while (i < n && (isDigit(text[i]) || text[i] == '.'))
                ++i;
            continue;
        }
        const Prefix prefix = prefixBefore(text, start);
        if (prefix.present && !prefix.known)
            continue;
        if (prefix.present) {
            keep(pack(address, port, prefix.type));
        } else if (label) {
            keep(pack(address, port, *label));
        } else {
            for (ProxyType type : AllProxyTypes)
                keep(pack(address, port, type));
        }
    }
    seen = {};

    std::sort(keys.begin(), keys.end());
    std::vector<Candidate> candidates;
    candidates.reserve(keys.size());
    char address[16];
    for (std::uint64_t key : keys) {
        Candidate& candidate = candidates.emplace_back();
        candidate.address.assign(address,
                                 formatAddress(static_cast<std::uint32_t>(key >> 24), address));
        candidate.port = static_cast<std::uint16_t>((key >> 8) & 0xffff);
        candidate.type = static_cast<ProxyType>(key & 0xff);
    }
    return candidates;
}

} // namespace tessivar::service
