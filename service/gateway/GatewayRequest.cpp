/*
 * Turns the head of a client's proxy request into checked values and writes them out again as the
 * head to send on. parseProxyRequest splits the text, takes host and port through parseAuthority
 * and the credentials through decodeBase64 and splitCredential; requestHead does the reverse from
 * the resulting ProxyRequest. It neither interprets the user name nor judges the destination:
 * parseExitChoice and destinationRefusal do that and have to be called separately. The functions
 * share no mutable state, so a result depends only on the arguments. Refusals come back as text in
 * Chinese, not as exceptions.
 */
#include "GatewayRequest.h"

#include "AddressPolicy.h"
#include "AsciiText.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <netinet/in.h>

namespace tessivar::service::gateway {

namespace {

// ISO 3166-1 alpha-2, the assigned codes, two letters each.
constexpr std::string_view CountryCodes =
    "ADAEAFAGAIALAMAOAQARASATAUAWAXAZBABBBDBEBFBGBHBIBJBLBMBNBOBQBRBSBTBVBWBYBZCACCCDCFCGCHCICK"
    "CLCMCNCOCRCUCVCWCXCYCZDEDJDKDMDODZECEEEGEHERESETFIFJFKFMFOFRGAGBGDGEGFGGGHGIGLGMGNGPGQGRGS"
    "GTGUGWGYHKHMHNHRHTHUIDIEILIMINIOIQIRISITJEJMJOJPKEKGKHKIKMKNKPKRKWKYKZLALBLCLILKLRLSLTLULV"
    "LYMAMCMDMEMFMGMHMKMLMMMNMOMPMQMRMSMTMUMVMWMXMYMZNANCNENFNGNINLNONPNRNUNZOMPAPEPFPGPHPKPLPM"
    "PNPRPSPTPWPYQARERORSRURWSASBSCSDSESGSHSISJSKSLSMSNSOSRSSSTSVSXSYSZTCTDTFTGTHTJTKTLTMTNTOTR"
    "TTTVTWTZUAUGUMUSUYUZVAVCVEVGVIVNVUWFWSYEYTZAZMZW";

constexpr std::string_view RotateSuffix = "-rotate";

// Takes decimal digits only, and all of the text: "80x" fails because ptr stops before end,
// "99999" because of the range check. Zero passes here; destinationRefusal turns it down. port is
// written only on success.
bool parsePort(std::string_view text, std::uint16_t& port)
{
    unsigned number = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, number);
    if (text.empty() || ec != std::errc{} || ptr != end || number > 65535)
        return false;
    port = static_cast<std::uint16_t>(number);
    return true;
}

// "host:port", "[v6]:port", or without the port when defaultPort is given.
bool parseAuthority(std::string_view text, std::optional<std::uint16_t> defaultPort,
                    std::string& host, std::uint16_t& port)
{
    // Stays empty both for "host" and for "host:", so the two are treated alike below.
    std::string_view portText;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        // Brackets are dropped here and put back by requestHead: "[::1]:443" has close at 4, which
        // gives the host "::1".
        host = std::string(text.substr(1, close - 1));
        const auto rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return false;
        portText = rest.empty() ? rest : rest.substr(1);
    } else {
        const auto colon = text.rfind(':');
        host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos)
            portText = text.substr(colon + 1);
    }
    // The host is later copied into a request line and a Host header, so spaces, CR, LF and other
    // control bytes must not get in; '@' keeps out "user@host" forms.
    if (host.empty() || std::any_of(host.begin(), host.end(), [](char c) {
            return static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '@' || c == 0x7f;
        }))
        return false;
    if (portText.empty()) {
        if (!defaultPort)
            return false;
        port = *defaultPort;
        return true;
    }
    return parsePort(portText, port);
}

// Headers that concern only the client's connection to this proxy. They are left out of
// request.headers, and requestHead adds a Connection line of its own.
bool hopHeader(std::string_view name)
{
    return iequals(name, "proxy-authorization") || iequals(name, "proxy-connection") ||
           iequals(name, "connection") || iequals(name, "keep-alive");
}

} // namespace

// Matches upper case only; parseExitChoice raises the letters first.
bool isCountryCode(std::string_view code)
{
    if (code.size() != 2)
        return false;
    // Steps by two to stay on code boundaries: the table starts "ADAE", and a plain substring
    // search would also accept "DA".
    for (std::size_t i = 0; i + 1 < CountryCodes.size(); i += 2)
        if (CountryCodes.substr(i, 2) == code)
            return true;
    return false;
}

// "de-rotate" gives country DE with rotate set; "-rotate" or an empty name leaves the country
// empty, which means any.
std::variant<ExitChoice, std::string> parseExitChoice(std::string_view user)
{
    ExitChoice choice;
    if (user.size() >= RotateSuffix.size() &&
        iequals(user.substr(user.size() - RotateSuffix.size()), RotateSuffix)) {
        choice.rotate = true;
        user.remove_suffix(RotateSuffix.size());
    }
    for (const char c : user)
        choice.country += asciiUpper(c);
    // The message repeats at most 16 bytes of what the client sent, so a long name cannot swell
    // it.
    if (!choice.country.empty() && !isCountryCode(choice.country))
        return "用户名须是两个字母的国家代码（如 DE，可加 -rotate），或者留空表示任何国家；" +
               std::string("不认识的国家代码：") +
               std::string(user.substr(0, std::min<std::size_t>(user.size(), 16)));
    return choice;
}

// Splits at the first colon, so a password may itself contain colons. "de" has no password at all,
// while "de:" has an empty one.
std::pair<std::string, std::optional<std::string>> splitCredential(std::string_view text)
{
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return {std::string(text), std::nullopt};
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// Padding may be missing, but nothing except more '=' may follow it. Characters outside the
// standard alphabet, white space included, make the whole text invalid.
std::optional<std::string> decodeBase64(std::string_view text)
{
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else if (c == '=') {
            ++padding;
            continue;
        } else
            return std::nullopt;
        if (padding)
            return std::nullopt; // data after the padding
        // Six bits go in per character and a byte comes out once eight are waiting. For "REU=", 17
        // and 4 make 1092 with 12 bits; shifted right by 4 that is 68, 'D'. Adding 20 then yields
        // 69, 'E'. Old high bits fall off the unsigned buffer harmlessly, as only the low ones are
        // read.
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    if (padding > 2)
        return std::nullopt;
    return out;
}

// Reads up to the first blank line. The lines are views into the caller's buffer, but what goes
// into the request is copied, so the result may outlive head.
std::variant<ProxyRequest, std::string> parseProxyRequest(std::string_view head)
{
    ProxyRequest request;
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const auto end = head.find('\n');
        std::string_view line = head.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty())
            break;
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        head.remove_prefix(end + 1);
    }
    const std::string bad = "请求格式不对：这里是代理，请把本地址设为 HTTP 代理，而不是直接访问";
    if (lines.empty())
        return bad;
    const std::string_view requestLine = lines.front();
    // The first and last spaces bound the target; if they are the same one, the line has fewer
    // than three parts.
    const auto first = requestLine.find(' ');
    const auto last = requestLine.rfind(' ');
    if (first == std::string_view::npos || last == first)
        return bad;
    request.method = std::string(requestLine.substr(0, first));
    const std::string_view target = requestLine.substr(first + 1, last - first - 1);
    request.version = std::string(requestLine.substr(last + 1));
    if (!request.version.starts_with("HTTP/1."))
        return bad;
    request.connect = request.method == "CONNECT";
    if (request.connect) {
        if (!parseAuthority(target, std::nullopt, request.host, request.port))
            return "CONNECT 需要 主机:端口";
    } else {
        if (!iequalsPrefix(target, "http://"))
            return target.starts_with('/') ? bad
                                           : "只能经网关转发 http:// 地址；https 请用 CONNECT";
        std::string_view rest = target.substr(7);
        const auto slash = rest.find_first_of("/?");
        request.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
        if (request.path.starts_with('?'))
            request.path.insert(0, "/");
        if (!parseAuthority(rest.substr(0, slash), std::uint16_t{80}, request.host, request.port))
            return "请求地址中的主机或端口不对";
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return bad;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "proxy-authorization")) {
            // Credentials of another scheme are ignored, leaving user and password unset.
            if (iequalsPrefix(value, "basic ")) {
                const auto decoded = decodeBase64(trim(value.substr(6)));
                if (!decoded)
                    return "Proxy-Authorization 不是有效的 Basic 凭据";
                auto [user, password] = splitCredential(*decoded);
                request.user = std::move(user);
                request.password = std::move(password);
            }
            // Skips the rest of the loop so that the client's gateway password is never passed on
            // in headers.
            continue;
        }
        // Once set, hasBody stays set, so a later "Content-Length: 0" cannot clear it.
        if (iequals(name, "content-length"))
            request.hasBody = request.hasBody || trim(value) != "0";
        if (iequals(name, "transfer-encoding"))
            request.hasBody = true;
        if (!hopHeader(name))
            request.headers.emplace_back(line);
    }
    return request;
}

std::string requestHead(const ProxyRequest& request, bool forwardForm)
{
    const bool v6 = request.host.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + request.host + "]" : request.host;
    std::string head = request.method + ' ';
    if (forwardForm)
        head += "http://" + host + (request.port == 80 ? "" : ":" + std::to_string(request.port));
    head += request.path + ' ' + request.version + "\r\n";
    bool hostSeen = false;
    for (const auto& line : request.headers) {
        hostSeen = hostSeen || iequalsPrefix(line, "host:");
        head += line + "\r\n";
    }
    if (!hostSeen)
        head += "Host: " + host + (request.port == 80 ? "" : ":" + std::to_string(request.port)) +
                "\r\n";
    // The client's own Connection lines were dropped in parsing, so this is the one that counts.
    head += "Connection: close\r\n\r\n";
    return head;
}

// Methods that may be sent twice with the same effect as once. The match is case-sensitive, and
// POST, PATCH or an unknown method gives false.
bool isIdempotent(std::string_view method)
{
    for (const std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
        if (method == m)
            return true;
    return false;
}

// An empty result means no objection. Port 0 is refused even when private addresses are allowed,
// hence its place before that test.
std::optional<std::string> destinationRefusal(std::string_view host, std::uint16_t port,
                                              bool allowPrivate)
{
    const std::string refused = "不允许经代理访问本机、局域网或保留地址 " + std::string(host) +
                                "（除非服务以 --allow-private-addresses 启动）";
    if (port == 0)
        return "目标端口不能是 0";
    if (allowPrivate)
        return std::nullopt;
    // Case and trailing dots do not change which host a name means, so "LOCALHOST." must compare
    // equal to "localhost".
    std::string name = lower(host);
    while (name.ends_with('.'))
        name.pop_back();
    if (name == "localhost" || name.ends_with(".localhost"))
        return refused;
    in_addr v4{};
    in6_addr v6{};
    // inet_pton needs a terminated string, which a string_view does not promise. The text keeps
    // its trailing dots: "127.0.0.1." fails to parse here and is caught by the digits-and-dots
    // test below, as is a name with nothing left after stripping.
    const std::string literal(host);
    if (inet_pton(AF_INET, literal.c_str(), &v4) == 1) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr = v4;
        address.sin_port = htons(port);
        if (!mayContact(reinterpret_cast<const sockaddr*>(&address), false))
            return refused;
    } else if (inet_pton(AF_INET6, literal.c_str(), &v6) == 1) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = v6;
        address.sin6_port = htons(port);
        if (!mayContact(reinterpret_cast<const sockaddr*>(&address), false))
            return refused;
    } else if (std::all_of(name.begin(), name.end(),
                           [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
        // 127.1, 2130706433 and other shorthand a resolver reads as an address.
        return refused;
    }
    return std::nullopt;
}

} // namespace tessivar::service::gateway
