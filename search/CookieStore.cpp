/*
 * Parses cookie headers into a vector of cookies and picks from it those a request should carry.
 * setCookie2 splits its header and hands each piece to setCookie, which builds a cookie from the
 * host, path and attributes and passes it to add; there it is stored, replaces or deletes an older
 * one, or is refused. The caller supplies the current time, and expiry is compared in whole
 * seconds. cookieHeader drops expired cookies, then matches, sorts and joins the rest. The vector
 * stays in ascending order of created, which eviction relies on.
 */
#include "CookieStore.h"

#include "AsciiText.h"
#include "Limits.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace tessivar {

namespace {

std::string_view unquote(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        return text.substr(1, text.size() - 2);
    return text;
}

bool isIpLiteral(std::string_view host)
{
    // A bracket marks an IPv6 literal; otherwise digits and dots alone count as an IPv4 address,
    // with no check of its form.
    if (!host.empty() && host.front() == '[')
        return true;
    return !host.empty() && std::all_of(host.begin(), host.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The directory of the request path: up to, not including, its last "/"; "/" at the top.
std::string defaultPath(std::string_view requestPath)
{
    if (requestPath.empty() || requestPath.front() != '/')
        return "/";
    const std::size_t last = requestPath.rfind('/');
    if (last == 0)
        return "/";
    // "/a/b/c" gives "/a/b", and so does "/a/b/".
    return std::string(requestPath.substr(0, last));
}

bool pathMatches(std::string_view cookiePath, std::string_view requestPath)
{
    if (requestPath.substr(0, cookiePath.size()) != cookiePath)
        return false;
    // A prefix must end at a segment border: "/shop" matches "/shop" and "/shop/cart" but not
    // "/shopping". The size test comes first, as it keeps the index in the last test within the
    // path.
    return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' ||
           requestPath[cookiePath.size()] == '/';
}

bool domainMatches(std::string_view cookieDomain, std::string_view host)
{
    if (cookieDomain.empty() || cookieDomain.front() != '.')
        return cookieDomain == host;
    return host == cookieDomain.substr(1) ||
           (host.size() > cookieDomain.size() &&
            host.substr(host.size() - cookieDomain.size()) == cookieDomain);
}

// The domain a cookie from host asks for, as stored: host itself, or ".parent" when the
// attribute names host's parent domain. Nothing when the attribute names any other domain.
std::optional<std::string> acceptedDomain(std::string_view attribute, const std::string& host)
{
    std::string domain = lower(trim(unquote(trim(attribute))));
    if (domain.empty() || domain == host || domain == "." + host)
        return host;
    if (isIpLiteral(host))
        return std::nullopt;
    const std::size_t dot = host.find('.');
    if (dot == std::string::npos)
        return std::nullopt;
    const std::string parent = host.substr(dot + 1);
    // A parent of one label only ("com") would let a host set cookies for a whole top-level
    // domain.
    if (parent.find('.') == std::string::npos)
        return std::nullopt;
    if (domain == "." + parent || domain == parent)
        return "." + parent;
    return std::nullopt;
}

std::string_view requestPathOf(std::string_view target)
{
    return target.substr(0, target.find_first_of("?#"));
}

} // namespace

std::optional<CookieStore::Time> parseHttpDate(std::string_view text)
{
    static constexpr std::array<std::string_view, 12> Months = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    int day = -1;
    int month = -1;
    int year = -1;
    int hour = -1;
    int minute = -1;
    int second = -1;

    std::size_t pos = 0;
    while (pos < text.size()) {
        // Commas, blanks and hyphens all separate, so "06 Nov 1994", "06-Nov-94" and "Nov  6"
        // break into the same kinds of token, which are then told apart by shape more than by
        // position.
        const std::size_t start = text.find_first_not_of(" ,-\t", pos);
        if (start == std::string_view::npos)
            break;
        std::size_t end = text.find_first_of(" ,-\t", start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view token = text.substr(start, end - start);
        pos = end;

        const auto number = [](std::string_view digits, int& out) {
            const auto [ptr, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), out);
            return ec == std::errc() && ptr == digits.data() + digits.size();
        };
        int value = 0;
        if (token.find(':') != std::string_view::npos) {
            if (token.size() != 8 || token[2] != ':' || token[5] != ':' ||
                !number(token.substr(0, 2), hour) || !number(token.substr(3, 2), minute) ||
                !number(token.substr(6, 2), second))
                return std::nullopt;
        } else if (number(token, value)) {
            // The order of these tests settles what a number is: four digits are a year, the first
            // short number is the day, and a two-digit one after it is a year. So 06-Nov-94 gives
            // day 6 and 1994, while a final 69 would give 2069.
            if (token.size() == 4)
                year = value;
            else if (day < 0 && token.size() <= 2)
                day = value;
            else if (token.size() == 2)
                year = value < 70 ? 2000 + value : 1900 + value;
            else
                return std::nullopt;
        } else if (token.size() >= 3 && month < 0) {
            // A word that matches no month, such as a weekday, leaves month unset for the next
            // word; once it is set, later words such as GMT are skipped, so no zone is applied.
            const std::string prefix = lower(token.substr(0, 3));
            for (std::size_t i = 0; i < Months.size(); ++i)
                if (prefix == Months[i])
                    month = static_cast<int>(i) + 1;
        }
    }
    // Fields not seen are still -1 and fail here. Second 60 passes, as in a leap second, and runs
    // over into the next minute.
    if (day < 1 || day > 31 || month < 1 || year < 1601 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60)
        return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year),
                              std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // Catches days that the month lacks, such as 31 April or 29 February 1995.
    if (!date.ok())
        return std::nullopt;
    return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

void CookieStore::setCookie(std::string_view header, std::string_view host,
                            std::string_view requestTarget, Clock::time_point now)
{
    const std::string hostName = lower(host);
    const std::string_view requestPath = requestPathOf(requestTarget);

    std::string_view rest = header;
    const std::size_t firstSemicolon = rest.find(';');
    const std::string_view pair = trim(rest.substr(0, firstSemicolon));
    rest = firstSemicolon == std::string_view::npos ? std::string_view{}
                                                    : rest.substr(firstSemicolon + 1);
    const std::size_t equals = pair.find('=');
    // Text without "=" is no cookie and is ignored, which also covers the empty pieces setCookie2
    // cuts at doubled or trailing commas.
    if (equals == std::string_view::npos)
        return;
    Cookie cookie;
    cookie.name = std::string(trim(pair.substr(0, equals)));
    cookie.value = std::string(trim(pair.substr(equals + 1)));
    if (cookie.name.empty())
        return;
    cookie.domain = hostName;
    cookie.path = defaultPath(requestPath);

    std::optional<Time> maxAgeExpiry;
    while (!rest.empty()) {
        const std::size_t semicolon = rest.find(';');
        const std::string_view attribute = trim(rest.substr(0, semicolon));
        rest =
            semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
        const std::size_t eq = attribute.find('=');
        const std::string name = lower(trim(attribute.substr(0, eq)));
        const std::string_view value = eq == std::string_view::npos
                                           ? std::string_view{}
                                           : unquote(trim(attribute.substr(eq + 1)));
        if (name == "domain") {
            const auto domain = acceptedDomain(value, hostName);
            // A domain that is not accepted discards the whole cookie rather than narrowing it to
            // the host.
            if (!domain)
                return;
            cookie.domain = *domain;
        } else if (name == "path") {
            if (!value.empty() && value.front() == '/')
                cookie.path = std::string(value);
        } else if (name == "expires") {
            // The first date that parses is kept; one that does not parse leaves the field empty
            // for a later one.
            if (!cookie.expires)
                cookie.expires = parseHttpDate(value);
        } else if (name == "max-age") {
            long long seconds = 0;
            const auto [ptr, ec] =
                std::from_chars(value.data(), value.data() + value.size(), seconds);
            if (ec == std::errc() && ptr == value.data() + value.size()) {
                // Far-off ages are clamped so that the sum cannot overflow.
                seconds = std::clamp<long long>(seconds, 0, 100LL * 365 * 24 * 3600);
                // Max-Age=0 gives the current second, which add treats as expired; a negative age
                // is clamped to the same.
                maxAgeExpiry =
                    std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(seconds);
            }
        } else if (name == "secure") {
            cookie.secure = true;
        }
    }
    // Applied after the loop so that Max-Age wins over Expires whichever comes first.
    if (maxAgeExpiry)
        cookie.expires = maxAgeExpiry;
    add(std::move(cookie), now);
}

void CookieStore::setCookie2(std::string_view header, std::string_view host,
                             std::string_view requestTarget, Clock::time_point now)
{
    // A comma inside quotes does not split. The loop runs one step past the last character so that
    // the final piece, which no comma ends, is handed on too.
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= header.size(); ++i) {
        if (i < header.size() && header[i] == '"')
            quoted = !quoted;
        if (i == header.size() || (header[i] == ',' && !quoted)) {
            setCookie(header.substr(start, i - start), host, requestTarget, now);
            start = i + 1;
        }
    }
}

void CookieStore::add(Cookie cookie, Clock::time_point now)
{
    // The path takes no part in this, so the same name and domain with another path replace the
    // stored cookie.
    const auto same = std::find_if(m_cookies.begin(), m_cookies.end(), [&](const Cookie& c) {
        return c.name == cookie.name && c.domain == cookie.domain;
    });
    const bool expired =
        cookie.expires && *cookie.expires <= std::chrono::floor<std::chrono::seconds>(now);
    if (expired || cookie.name.size() + cookie.value.size() > limits::MaxCookieBytes) {
        // An expired cookie is how a service deletes one; a cookie too large is refused whole.
        if (expired && same != m_cookies.end())
            m_cookies.erase(same);
        return;
    }
    if (same != m_cookies.end()) {
        // Keeping the old number and slot means an update neither renews the cookie's age nor
        // disturbs the vector's order.
        cookie.created = same->created;
        *same = std::move(cookie);
        return;
    }
    cookie.created = m_nextOrder++;
    m_cookies.push_back(std::move(cookie));
    // Expired cookies go before the counting, so they push out no live one. The new cookie is not
    // expired at this same time, so it is still the last element afterwards.
    dropExpired(now);

    // Cookies are kept in order of arrival, so the first one found is the oldest.
    const std::string& domain = m_cookies.back().domain;
    const auto inDomain = std::count_if(m_cookies.begin(), m_cookies.end(),
                                        [&](const Cookie& c) { return c.domain == domain; });
    if (static_cast<std::size_t>(inDomain) > limits::MaxCookiesPerDomain) {
        const std::string evicted = domain;
        m_cookies.erase(std::find_if(m_cookies.begin(), m_cookies.end(),
                                     [&](const Cookie& c) { return c.domain == evicted; }));
    }
    // One cookie is added per call, so removing one is enough to restore the bound; the removal
    // for the domain may already have done so.
    if (m_cookies.size() > limits::MaxCookiesTotal)
        m_cookies.erase(m_cookies.begin());
}

void CookieStore::dropExpired(Clock::time_point now)
{
    const Time nowSeconds = std::chrono::floor<std::chrono::seconds>(now);
    std::erase_if(m_cookies,
                  [nowSeconds](const Cookie& c) { return c.expires && *c.expires <= nowSeconds; });
}

std::string CookieStore::cookieHeader(std::string_view host, std::string_view requestTarget,
                                      Clock::time_point now)
{
    // Must precede the loop below, which takes pointers into m_cookies that an erase would
    // invalidate.
    dropExpired(now);
    const std::string hostName = lower(host);
    const std::string_view requestPath = requestPathOf(requestTarget);
    std::vector<const Cookie*> matching;
    for (const Cookie& cookie : m_cookies)
        if (!cookie.secure && !cookie.value.empty() && domainMatches(cookie.domain, hostName) &&
            pathMatches(cookie.path, requestPath))
            matching.push_back(&cookie);
    // More specific paths first, then older cookies first.
    std::stable_sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
        if (a->path.size() != b->path.size())
            return a->path.size() > b->path.size();
        return a->created < b->created;
    });
    std::string header;
    for (const Cookie* cookie : matching) {
        if (!header.empty())
            header += "; ";
        header += cookie->name;
        header += '=';
        header += cookie->value;
    }
    return header;
}

} // namespace tessivar
