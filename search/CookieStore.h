#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar {

// The client's cookies, in memory only. A cookie is stored under its name and domain; its domain
// is the host that set it, or that host's parent written with a leading dot. A cookie is sent
// back to a host and path it matches, unless it is secure or its value is empty. Bounded by
// Limits.h: a cookie too large is refused; past the count bounds the oldest cookie goes.
class CookieStore final
{
public:
    using Clock = std::chrono::system_clock;
    // Expiry times are kept in whole seconds: that spans every year an HTTP date may name
    // (1601 to 9999), where the clock's own nanoseconds would wrap outside 1678 to 2262.
    using Time = std::chrono::sys_seconds;

    struct Cookie
    {
        std::string name;
        std::string value;
        std::string domain; // a host, or ".parent" for a domain cookie
        std::string path;
        std::optional<Time> expires;
        bool secure = false;
        std::size_t created = 0; // order of arrival, for eviction and for sending
    };

    // Takes the value of one Set-Cookie header (one cookie) that host sent in answer to a
    // request for requestTarget (its query is ignored).
    void setCookie(std::string_view header, std::string_view host, std::string_view requestTarget,
                   Clock::time_point now);
    // Takes the value of one Set-Cookie2 header (cookies separated by commas).
    void setCookie2(std::string_view header, std::string_view host, std::string_view requestTarget,
                    Clock::time_point now);

    // Drops the expired cookies, then gives the "Cookie" header value for a request to host and
    // requestTarget ("a=b; c=d"), or an empty string when no cookie is to be sent.
    std::string cookieHeader(std::string_view host, std::string_view requestTarget,
                             Clock::time_point now);

    const std::vector<Cookie>& cookies() const { return m_cookies; }

private:
    void add(Cookie cookie, Clock::time_point now);
    void dropExpired(Clock::time_point now);

    std::vector<Cookie> m_cookies;
    std::size_t m_nextOrder = 0;
};

// The time an HTTP date names (RFC 1123, RFC 850 or asctime form, years 1601 to 9999); nothing
// if the text is no such date.
std::optional<CookieStore::Time> parseHttpDate(std::string_view text);

} // namespace tessivar
