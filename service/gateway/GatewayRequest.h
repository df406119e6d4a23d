#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// What a gateway client asks for, read from its first words: the exit country it names in the
// proxy user name, and for HTTP the request itself. Pure functions, so the protocol's rules are
// tested without sockets.
namespace tessivar::service::gateway {

// The exit a client chooses by its user name: "DE" (any letter case) for Germany, "DE-rotate"
// for a new exit per connection, nothing for any country.
struct ExitChoice
{
    std::string country; // upper case; empty: any country
    bool rotate = false;
};

// The choice a user name makes, or the reason (Chinese) it makes none: an unknown code.
std::variant<ExitChoice, std::string> parseExitChoice(std::string_view user);

// Whether code (upper case) is an assigned ISO 3166-1 alpha-2 country code.
bool isCountryCode(std::string_view code);

// A request head as an HTTP proxy client sends it.
struct ProxyRequest
{
    std::string method;
    bool connect = false;
    std::string host; // without the brackets of an IPv6 literal
    std::uint16_t port = 0;
    std::string path;    // origin form ("/x?y"); empty for CONNECT
    std::string version; // "HTTP/1.1"
    // The header lines to pass on, without those that concern the hop to the gateway
    // (Proxy-Authorization, Proxy-Connection, Connection, Keep-Alive), each without its line end.
    std::vector<std::string> headers;
    std::optional<std::string> user; // from Proxy-Authorization: Basic
    std::optional<std::string> password;
    bool hasBody = false; // Content-Length above 0 or Transfer-Encoding
};

// head: the request line to the empty line that ends it, included. Returns the request or a
// one-line reason (Chinese) to answer 400 with.
std::variant<ProxyRequest, std::string> parseProxyRequest(std::string_view head);

// The head to send for request: through an HTTP proxy in absolute form (forwardForm), else as
// the destination itself reads it; with Connection: close either way.
std::string requestHead(const ProxyRequest& request, bool forwardForm);

// GET, HEAD, OPTIONS, TRACE, PUT, DELETE: sending them twice does what sending once does.
bool isIdempotent(std::string_view method);

// Why the gateway must not ask a proxy to reach host:port (Chinese), or nothing when it may: a
// literal loopback, private, link-local, multicast, reserved or unspecified address, `localhost`
// or a name under it, or port 0, unless allowPrivate.
std::optional<std::string> destinationRefusal(std::string_view host, std::uint16_t port,
                                              bool allowPrivate);

// "user:password" of a SOCKS4 user id or a Basic credential, split at its first colon.
std::pair<std::string, std::optional<std::string>> splitCredential(std::string_view text);

std::optional<std::string> decodeBase64(std::string_view text);

} // namespace tessivar::service::gateway
