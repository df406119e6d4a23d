#pragma once

#include <optional>
#include <string>

namespace tessivar {

// An http:// address taken apart for one request. Nothing in it is decoded or rewritten: the
// request target goes out exactly as written.
struct HttpAddress
{
    std::string host;       // as written, brackets of an IPv6 literal included
    std::string lookupHost; // what name lookup gets: the host without brackets
    unsigned short port = 80;
    bool explicitPort = false;
    std::string target;     // from the first "/" after the host, query included; "/" if none
    std::string hostHeader; // the host, with ":port" when the address names a non-default port

    // "http://host:port/": where the service behind the address keeps its other pages.
    std::string origin() const { return "http://" + host + ":" + std::to_string(port) + "/"; }

    // Raises EInvalidAddress for anything but http://host[:port][/path][?query].
    static HttpAddress parse(const std::string& address);
    // Why parse would refuse address ("the port is out of range"), or nothing.
    static std::optional<std::string> problemWith(const std::string& address);
};

} // namespace tessivar
