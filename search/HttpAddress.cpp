#include "HttpAddress.h"

#include "AsciiText.h"
#include "Errors.h"

#include <algorithm>
#include <string_view>

namespace tessivar {

namespace {

// Bytes that would break the request head or were never meant for the wire.
bool isForbidden(unsigned char c)
{
    // Bytes from 0x80 up pass, so UTF-8 text in an address is not refused here.
    return c <= 0x20 || c == 0x7f;
}

// Takes address apart into result; the reason it cannot be used, or an empty text.
std::string_view takeApart(const std::string& address, HttpAddress& result)
{
    constexpr std::string_view Scheme = "http://";
    if (!iequalsPrefix(address, Scheme))
        return "only http:// addresses are supported";
    if (std::any_of(address.begin(), address.end(),
                    [](char c) { return isForbidden(static_cast<unsigned char>(c)); }))
        return "it contains blanks or control characters";

    const std::string_view rest = std::string_view(address).substr(Scheme.size());
    // With no delimiter this is npos, and substr then takes the whole rest as the authority.
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authorityEnd);
    if (authorityEnd == std::string_view::npos)
        result.target = "/";
    else if (rest[authorityEnd] == '/')
        result.target = std::string(rest.substr(authorityEnd));
    else
        result.target = "/" + std::string(rest.substr(authorityEnd));

    if (authority.find('@') != std::string_view::npos)
        return "credentials in the address are not supported";

    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return "unterminated IPv6 address";
        // The brackets stay in host and are cut only for the lookup: "[::1]:8080" gives host
        // "[::1]", lookupHost "::1" and port 8080, while "[]" ends as a missing host.
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return "unexpected text after the host";
            port = after.substr(1);
            result.explicitPort = true;
        }
        result.lookupHost = std::string(host.substr(1, host.size() - 2));
    } else {
        // The first colon splits, so an IPv6 address without brackets fails: "::1" leaves an empty
        // host.
        const std::size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            result.explicitPort = true;
        }
        result.lookupHost = std::string(host);
    }
    if (result.lookupHost.empty())
        return "the host is missing";

    if (result.explicitPort) {
        // At most five digits reach stoul, so the value is 99999 at worst and the conversion
        // cannot overflow; the range check below does the rest.
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return "the port is not a number";
        const unsigned long value = std::stoul(std::string(port));
        if (value == 0 || value > 65535)
            return "the port is out of range";
        result.port = static_cast<unsigned short>(value);
    }

    result.host = std::string(host);
    result.hostHeader = result.host;
    // Port 80 is left out even when the address spells it out.
    if (result.port != 80)
        result.hostHeader += ":" + std::to_string(result.port);
    return {};
}

} // namespace

HttpAddress HttpAddress::parse(const std::string& address)
{
    HttpAddress result;
    const std::string_view why = takeApart(address, result);
    if (!why.empty())
        throw EInvalidAddress("Invalid address \"" + address + "\": " + std::string(why) + ".");
    return result;
}

std::optional<std::string> HttpAddress::problemWith(const std::string& address)
{
    HttpAddress unused;
    const std::string_view why = takeApart(address, unused);
    if (why.empty())
        return std::nullopt;
    return std::string(why);
}

} // namespace tessivar
