#include "HttpAddress.h"

#include "AsciiText.h"
#include "Errors.h"

#include <algorithm>
#include <string_view>

namespace tessivar {

namespace {

[[noreturn]] void invalid(const std::string& address, std::string_view why)
{
    throw EInvalidAddress("Invalid address \"" + address + "\": " + std::string(why) + ".");
}

// Bytes that would break the request head or were never meant for the wire.
bool isForbidden(unsigned char c)
{
    return c <= 0x20 || c == 0x7f;
}

} // namespace

HttpAddress HttpAddress::parse(const std::string& address)
{
    constexpr std::string_view Scheme = "http://";
    if (!iequalsPrefix(address, Scheme))
        invalid(address, "only http:// addresses are supported");
    if (std::any_of(address.begin(), address.end(),
                    [](char c) { return isForbidden(static_cast<unsigned char>(c)); }))
        invalid(address, "it contains blanks or control characters");

    const std::string_view rest = std::string_view(address).substr(Scheme.size());
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authorityEnd);
    HttpAddress result;
    if (authorityEnd == std::string_view::npos)
        result.target = "/";
    else if (rest[authorityEnd] == '/')
        result.target = std::string(rest.substr(authorityEnd));
    else
        result.target = "/" + std::string(rest.substr(authorityEnd));

    if (authority.find('@') != std::string_view::npos)
        invalid(address, "credentials in the address are not supported");

    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            invalid(address, "unterminated IPv6 address");
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                invalid(address, "unexpected text after the host");
            port = after.substr(1);
            result.explicitPort = true;
        }
        result.lookupHost = std::string(host.substr(1, host.size() - 2));
    } else {
        const std::size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            result.explicitPort = true;
        }
        result.lookupHost = std::string(host);
    }
    if (result.lookupHost.empty())
        invalid(address, "the host is missing");

    if (result.explicitPort) {
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            invalid(address, "the port is not a number");
        const unsigned long value = std::stoul(std::string(port));
        if (value == 0 || value > 65535)
            invalid(address, "the port is out of range");
        result.port = static_cast<unsigned short>(value);
    }

    result.host = std::string(host);
    result.hostHeader = result.host;
    if (result.port != 80)
        result.hostHeader += ":" + std::to_string(result.port);
    return result;
}

} // namespace tessivar
