#include "SourceFetcher.h"

#include "AddressPolicy.h"
#include "AsciiText.h"
#include "FetchProxy.h"
#include "ServiceLimits.h"
#include "Transfer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <utility>

namespace tessivar::service {

namespace {

// Retry-After is either a number of seconds or an HTTP date.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value)
{
    if (value.empty())
        return std::nullopt;
    if (std::all_of(value.begin(), value.end(), asciiDigit)) {
        if (value.size() > 9) // more than thirty years: not meant literally
            return std::chrono::seconds(999'999'999);
        return std::chrono::seconds(std::stol(std::string(value)));
    }
    const std::time_t when = curl_getdate(std::string(value).c_str(), nullptr);
    if (when == -1)
        return std::nullopt;
    const std::time_t now = std::time(nullptr);
    return std::chrono::seconds(when > now ? when - now : 0);
}

// What a fetch keeps from the response heads: the validators and Retry-After of the last one
// only, as a redirect's own headers do not count.
struct Validators
{
    std::string etag;
    std::string lastModified;
    std::string retryAfter;
    bool headEnded = false; // the last response's head arrived whole
};

std::optional<LiteralEndpoint> endpointOf(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        return LiteralEndpoint{text, ntohs(a->sin_port)};
    }
    if (address->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        return LiteralEndpoint{text, ntohs(a->sin6_port)};
    }
    return std::nullopt;
}

// Whether a fetch may connect to this address: the address policy's answer, except that the
// list's own literal address and port, as the user typed them, are always allowed. `shown` gets
// the address as text for the failure.
bool mayConnect(const sockaddr* address, bool allowPrivate,
                const std::vector<LiteralEndpoint>& literal, std::string& shown)
{
    const std::optional<LiteralEndpoint> endpoint = endpointOf(address);
    if (!endpoint)
        return false;
    shown = endpoint->address;
    for (const LiteralEndpoint& typed : literal)
        if (typed.address == endpoint->address && typed.port == endpoint->port)
            return true;
    return mayContact(address, allowPrivate);
}

// What the address policy needs while a fetch connects; lives as long as the transfer.
struct Guard
{
    bool allowPrivate = false;
    std::vector<LiteralEndpoint> literal;
    std::string refusedAddress;                 // the last address the policy kept the fetch from
    std::optional<LiteralEndpoint> lastAttempt; // where the fetch last tried to connect

    static curl_socket_t openSocket(void* self, curlsocktype purpose, curl_sockaddr* address)
    {
        auto* guard = static_cast<Guard*>(self);
        guard->lastAttempt = endpointOf(&address->addr);
        std::string shown;
        if (purpose == CURLSOCKTYPE_IPCXN &&
            !mayConnect(&address->addr, guard->allowPrivate, guard->literal, shown)) {
            guard->refusedAddress = shown;
            return CURL_SOCKET_BAD;
        }
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }
};

// Where a redirect's target resolves, without connecting: every address libcurl would try
// passes the policy here and is then turned away, so that the lookup ends without a connection.
struct Lookup
{
    bool allowPrivate = false;
    std::vector<LiteralEndpoint> literal;
    std::string refusedAddress; // the first address the policy refuses

    static curl_socket_t openSocket(void* self, curlsocktype, curl_sockaddr* address)
    {
        auto* lookup = static_cast<Lookup*>(self);
        std::string shown;
        if (!mayConnect(&address->addr, lookup->allowPrivate, lookup->literal, shown) &&
            lookup->refusedAddress.empty())
            lookup->refusedAddress = shown;
        return CURL_SOCKET_BAD;
    }
};

// The host of a redirect's target as libcurl reads it (numbers in any spelling become a dotted
// address); empty when the target is no URL. libcurl resolves the target against the URL it came
// from as RFC 3986 says, so a user name and password go along only while the host stays the same.
std::string redirectHost(const std::string& target)
{
    std::string host;
    CURLU* url = curl_url();
    char* text = nullptr;
    if (url && curl_url_set(url, CURLUPART_URL, target.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &text, 0) == CURLUE_OK && text)
        host = text;
    curl_free(text);
    curl_url_cleanup(url);
    return host;
}

// The addresses of the proxies that fetches go through: the user named them, so the address
// policy lets the fetches connect there. A proxy named by host name is looked up once,
// here; a name that cannot be looked up gives nothing, and fetches through it fail visibly.
std::vector<LiteralEndpoint> proxyEndpoints(const std::string& fetchProxy)
{
    std::vector<std::string> proxies;
    if (!fetchProxy.empty()) {
        proxies.push_back(fetchProxy);
    } else {
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            if (const char* value = std::getenv(name); value && *value)
                proxies.emplace_back(value);
    }
    std::vector<LiteralEndpoint> endpoints;
    for (const std::string& proxy : proxies) {
        const std::size_t scheme = proxy.find("://");
        std::string authority = scheme == std::string::npos ? proxy : proxy.substr(scheme + 3);
        authority = authority.substr(0, authority.find('/'));
        if (const std::size_t at = authority.rfind('@'); at != std::string::npos)
            authority = authority.substr(at + 1);
        std::string host = authority;
        // libcurl's own default for a proxy without a port; 443 for an https:// proxy.
        std::string port = proxy.rfind("https://", 0) == 0 ? "443" : "1080";
        const std::size_t bracket = authority.find(']');
        const std::size_t colon = authority.rfind(':');
        if (authority.starts_with("[") && bracket != std::string::npos) {
            host = authority.substr(1, bracket - 1);
            if (bracket + 1 < authority.size() && authority[bracket + 1] == ':')
                port = authority.substr(bracket + 2);
        } else if (colon != std::string::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
            continue;
        for (const addrinfo* a = found; a; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = "";
            std::uint16_t number = 0;
            if (a->ai_family == AF_INET) {
                const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
                inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
                number = ntohs(v4->sin_port);
            } else if (a->ai_family == AF_INET6) {
                const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
                inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
                number = ntohs(v6->sin6_port);
            } else {
                continue;
            }
            endpoints.push_back(LiteralEndpoint{text, number});
        }
        ::freeaddrinfo(found);
    }
    return endpoints;
}

} // namespace

std::optional<LiteralEndpoint> literalEndpoint(const std::string& url)
{
    CURLU* parsed = curl_url();
    if (!parsed)
        return std::nullopt;
    std::optional<LiteralEndpoint> endpoint;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        std::string name = host;
        if (name.size() > 2 && name.front() == '[' && name.back() == ']')
            name = name.substr(1, name.size() - 2);
        unsigned char buffer[sizeof(in6_addr)];
        char text[INET6_ADDRSTRLEN] = "";
        const int family = name.find(':') == std::string::npos ? AF_INET : AF_INET6;
        if (inet_pton(family, name.c_str(), buffer) == 1 &&
            inet_ntop(family, buffer, text, sizeof text))
            endpoint = LiteralEndpoint{text, static_cast<std::uint16_t>(std::atoi(port))};
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    return endpoint;
}

SourceFetcher::SourceFetcher(TransferLoop& loop, FetchSettings settings)
    : m_loop(loop), m_settings(std::move(settings)), m_proxies(proxyEndpoints(m_settings.proxy)),
      m_proxyInUse(fetchProxyInUse(m_settings.proxy, "--fetch-proxy", &std::getenv))
{
}

// One fetch from its first request to its last redirect: redirects are followed here, one
// request each, so that every place a redirect names passes the address policy before anything
// (the proxy included) is asked for it.
struct SourceFetcher::Chain
{
    SourceRequest request;
    Done done;
    std::vector<LiteralEndpoint> literal; // the settings' own and the first URL's, no proxies
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    long redirects = 0;
};

void SourceFetcher::fetch(const SourceRequest& request, Done done)
{
    auto chain = std::make_shared<Chain>();
    chain->request = request;
    chain->done = std::move(done);
    chain->literal = m_settings.literal;
    // The address the user wrote in the URL itself, and only on the port written there.
    if (auto own = literalEndpoint(request.url))
        chain->literal.push_back(std::move(*own));
    ask(chain, request.url);
}

void SourceFetcher::ask(const std::shared_ptr<Chain>& chain, const std::string& url)
{
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - chain->started);
    // The whole chain shares one deadline; a hop is never given less than a moment.
    const std::chrono::milliseconds whole =
        chain->request.timeout.count() > 0 ? std::min(chain->request.timeout, m_settings.timeout)
                                           : m_settings.timeout;
    const auto left = std::max(whole - spent, std::chrono::milliseconds(1));
    auto transfer = Transfer::create(url, {std::min(m_settings.connectTimeout, left), left,
                                           chain->request.maxBytes, m_settings.silenceTimeout});
    CURL* e = transfer->easy();
    // Without a proxy of its own, libcurl takes the one the environment names.
    if (!m_settings.proxy.empty()) {
        curl_easy_setopt(e, CURLOPT_PROXY, m_settings.proxy.c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    }
    auto guard = std::make_shared<Guard>();
    guard->allowPrivate = m_settings.allowPrivateAddresses;
    guard->literal = chain->literal;
    guard->literal.insert(guard->literal.end(), m_proxies.begin(), m_proxies.end());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Guard::openSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, guard.get());
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(chain->request.maxBytes));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, ""); // whatever this libcurl can decode
    // Asked as a browser set to Chinese asks, under the service's own name: list sites in China
    // serve pages in Chinese and some turn away requests without these; a plain-text or JSON
    // list elsewhere ignores them.
    transfer->addHeader(
        "Accept: "
        "text/html,application/xhtml+xml,application/json;q=0.9,text/plain;q=0.8,*/*;q=0.7");
    transfer->addHeader("Accept-Language: zh-CN,zh;q=0.9,en;q=0.6");
    if (!chain->request.etag.empty())
        transfer->addHeader("If-None-Match: " + chain->request.etag);
    if (!chain->request.lastModified.empty())
        transfer->addHeader("If-Modified-Since: " + chain->request.lastModified);

    auto validators = std::make_shared<Validators>();
    transfer->onHeaderLine([validators, body = &transfer->body()](std::string_view line) {
        if (line.empty()) {
            validators->headEnded = true;
            return;
        }
        if (line.starts_with("HTTP/")) {
            *validators = Validators{};
            body->clear();
            return;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "etag"))
            validators->etag = value;
        else if (iequals(name, "last-modified"))
            validators->lastModified = value;
        else if (iequals(name, "retry-after"))
            validators->retryAfter = value;
    });

    transfer->start(m_loop, [this, chain, url, validators, guard](Transfer& t, CURLcode code) {
        SourceResult result;
        result.httpStatus = t.responseCode();
        const std::size_t maxBytes = chain->request.maxBytes;
        using Status = SourceResult::Status;
        char* location = nullptr;
        if (code == CURLE_OK && result.httpStatus >= 300 && result.httpStatus < 400 &&
            result.httpStatus != 304 &&
            curl_easy_getinfo(t.easy(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location &&
            *location) {
            if (chain->redirects == limits::MaxSourceRedirects) {
                result.status = Status::Failed;
                result.failure = curlReason(CURLE_TOO_MANY_REDIRECTS);
                result.detail = "Maximum (" + std::to_string(limits::MaxSourceRedirects) +
                                ") redirects followed";
                chain->done(std::move(result));
                return;
            }
            ++chain->redirects;
            follow(chain, location);
            return;
        }
        if (code != CURLE_OK) {
            result.status = Status::Failed;
            result.detail = t.libcurlWords(code);
            if (auto proxyFailure = proxyFailureOf(t, code, url, guard->lastAttempt))
                result.failure = std::move(*proxyFailure);
            else if (code == CURLE_WRITE_ERROR || code == CURLE_FILESIZE_EXCEEDED)
                result.failure = "超过 " + std::to_string(maxBytes >> 20) + " MiB";
            else if (code == CURLE_COULDNT_CONNECT && !guard->refusedAddress.empty())
                result.failure =
                    "地址 " + guard->refusedAddress + " 是本机、内网或保留地址，不予连接";
            else if (code == CURLE_OUT_OF_MEMORY && !validators->headEnded)
                // libcurl says "out of memory" for a response head beyond its own bound.
                result.failure =
                    "应答头过大（超过 " + std::to_string(CURL_MAX_HTTP_HEADER / 1024) + " KiB）";
            else
                result.failure = curlReason(code);
        } else if (result.httpStatus == 200) {
            result.status = Status::Fetched;
            result.body = std::move(t.body());
            result.etag = std::move(validators->etag);
            result.lastModified = std::move(validators->lastModified);
            const char* type = nullptr;
            if (curl_easy_getinfo(t.easy(), CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
                result.contentType = type;
        } else if (result.httpStatus == 304) {
            result.status = Status::NotModified;
        } else if (result.httpStatus == 429 || result.httpStatus == 503) {
            result.status = Status::RetryLater;
            result.retryAfter = parseRetryAfter(validators->retryAfter);
            result.failure = "HTTP 状态 " + std::to_string(result.httpStatus);
        } else {
            result.status = Status::Failed;
            result.failure = "HTTP 状态 " + std::to_string(result.httpStatus);
        }
        chain->done(std::move(result));
    });
}

std::optional<std::string>
SourceFetcher::proxyFailureOf(const Transfer& t, CURLcode code, const std::string& url,
                              const std::optional<LiteralEndpoint>& lastAttempt) const
{
    const ProxyRoute* route = m_proxyInUse.forUrl(url);
    if (!route)
        return std::nullopt;
    const std::string proxy = route->shown.substr(route->shown.find("://") + 3);
    const bool atTheProxy = lastAttempt && std::find(m_proxies.begin(), m_proxies.end(),
                                                     *lastAttempt) != m_proxies.end();
    // Nothing connected yet: the attempt that failed was the proxy's.
    const bool neverConnected = t.elapsed(CURLINFO_CONNECT_TIME_T).count() == 0;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
        return std::string(texts::ProxyUnreachable) + proxy + "（无法解析代理的主机名）";
    case CURLE_COULDNT_CONNECT:
        if (atTheProxy)
            return std::string(texts::ProxyUnreachable) + proxy;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        if (atTheProxy && neverConnected)
            return std::string(texts::ProxyUnreachable) + proxy + "（超时）";
        break;
    case CURLE_PROXY:
        return std::string(texts::ProxyUnreachable) + proxy + "（" + t.libcurlWords(code) + "）";
    default:
        break;
    }
    return std::nullopt;
}

void SourceFetcher::follow(const std::shared_ptr<Chain>& chain, const std::string& location)
{
    const std::string& target = location;
    const std::string host = redirectHost(target);
    if (host.empty()) {
        SourceResult result;
        result.failure = "重定向地址无效";
        result.detail = "the redirect names no URL";
        chain->done(std::move(result));
        return;
    }
    if (m_settings.allowPrivateAddresses) {
        ask(chain, target); // nothing would be refused
        return;
    }
    // The target's name is looked up here, never through a proxy, and no socket is opened: the
    // lookup tells whether the name leads into this host's own networks. A name that does not
    // resolve here may still be known to the proxy, and goes there.
    auto vetting = Transfer::create(target, {m_settings.connectTimeout, m_settings.connectTimeout,
                                             0, std::chrono::milliseconds(0)});
    CURL* e = vetting->easy();
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    auto lookup = std::make_shared<Lookup>();
    lookup->allowPrivate = m_settings.allowPrivateAddresses;
    lookup->literal = chain->literal;
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Lookup::openSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, lookup.get());
    vetting->start(m_loop, [this, chain, target, host, lookup](Transfer&, CURLcode) {
        if (lookup->refusedAddress.empty()) {
            ask(chain, target);
            return;
        }
        SourceResult result;
        result.failure = host == lookup->refusedAddress
                             ? "重定向目标 " + host + " 是本机、内网或保留地址，不予连接"
                             : "重定向目标 " + host + " 的地址 " + lookup->refusedAddress +
                                   " 是本机、内网或保留地址，不予连接";
        result.detail = "redirect to " + host + " refused";
        chain->done(std::move(result));
    });
}

} // namespace tessivar::service
