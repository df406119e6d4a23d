#include "ProxyChecker.h"

#include "AsciiText.h"
#include "ServiceLimits.h"
#include "Transfer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <sys/random.h>
#include <utility>

namespace tessivar::service {

namespace {

constexpr char TokenHeader[] = "X-Tessivar-Check";
constexpr std::size_t TokenBytes = 16;

// Headers a proxy adds when it admits to being one.
constexpr std::string_view RevealingHeaders[] = {"via", "x-forwarded-for", "forwarded", "x-real-ip",
                                                 "proxy-connection"};

// 128 bits from the kernel's CSPRNG, in hex. A proxy that has seen every earlier token still
// cannot produce the next one. Random bytes are taken a page at a time.
std::string freshToken()
{
    thread_local std::array<unsigned char, 4096> pool{};
    thread_local std::size_t used = pool.size();
    if (used + TokenBytes > pool.size()) {
        std::size_t filled = 0;
        while (filled < pool.size()) {
            const ssize_t n = getrandom(pool.data() + filled, pool.size() - filled, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw std::runtime_error("no random bytes for the check token");
            }
            filled += static_cast<std::size_t>(n);
        }
        used = 0;
    }
    static constexpr char Hex[] = "0123456789abcdef";
    std::string token(TokenBytes * 2, '0');
    for (std::size_t i = 0; i < TokenBytes; ++i) {
        token[2 * i] = Hex[pool[used + i] >> 4];
        token[2 * i + 1] = Hex[pool[used + i] & 0x0f];
    }
    used += TokenBytes;
    return token;
}

bool isIpAddress(std::string_view text)
{
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return false;
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    unsigned char bytes[16];
    return inet_pton(AF_INET, buffer, bytes) == 1 || inet_pton(AF_INET6, buffer, bytes) == 1;
}

// The target's answer: line 1 the caller's address, then `Name: value` lines.
struct Echo
{
    std::string_view address;
    bool tokenCameBack = false;
    bool revealingHeader = false;
    bool ownAddressSeen = false;
};

bool addressCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':';
}

// Whether `address` occurs in `text` as a whole address, not as part of a longer one
// ("127.0.0.1" is not in "127.0.0.10"). An IPv4 address may be followed by ":port".
bool containsWholeAddress(std::string_view text, std::string_view address)
{
    if (address.empty())
        return false;
    const bool ipv4 = address.find(':') == std::string_view::npos;
    for (std::size_t at = text.find(address); at != std::string_view::npos;
         at = text.find(address, at + 1)) {
        const std::size_t end = at + address.size();
        const bool cleanStart =
            at == 0 || !addressCharacter(text[at - 1]) || (ipv4 && text[at - 1] == ':');
        const bool cleanEnd =
            end == text.size() || !addressCharacter(text[end]) || (ipv4 && text[end] == ':');
        if (cleanStart && cleanEnd)
            return true;
    }
    return false;
}

Echo readEcho(std::string_view body, std::string_view token, std::string_view ownAddress)
{
    Echo echo;
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart < body.size()) {
        std::size_t lineEnd = body.find('\n', lineStart);
        if (lineEnd == std::string_view::npos)
            lineEnd = body.size();
        const std::string_view line = body.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (first) {
            echo.address = trim(line, BlanksAndCr);
            echo.ownAddressSeen = containsWholeAddress(line, ownAddress);
            first = false;
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = trim(line.substr(0, colon), BlanksAndCr);
        const std::string_view value = trim(line.substr(colon + 1), BlanksAndCr);
        // The Host line names the target, which may well sit on the service's own address.
        if (iequals(name, "host"))
            continue;
        if (!token.empty() && iequals(name, TokenHeader) && value == token)
            echo.tokenCameBack = true;
        if (std::any_of(std::begin(RevealingHeaders), std::end(RevealingHeaders),
                        [&](std::string_view h) { return iequals(name, h); }))
            echo.revealingHeader = true;
        if (!echo.ownAddressSeen && containsWholeAddress(value, ownAddress))
            echo.ownAddressSeen = true;
    }
    return echo;
}

// How much of the caller a working proxy gives away, judged from the target's echo.
Anonymity anonymityOf(ProxyType type, bool echoes, const Echo& echo)
{
    if (type != ProxyType::Http)
        return Anonymity::Elite; // a tunnel carries the request as it is
    if (!echoes)
        return Anonymity::Anonymous; // cannot tell; not claimed to be elite
    if (echo.ownAddressSeen)
        return Anonymity::Transparent;
    return echo.revealingHeader ? Anonymity::Anonymous : Anonymity::Elite;
}

// A request to the target with the settings every check shares; the proxy is left to the
// caller. With a token, the token header goes with it.
std::shared_ptr<Transfer> makeRequest(const CheckSettings& settings, const std::string& token)
{
    auto transfer = Transfer::create(
        settings.checkUrl, {settings.connectTimeout, settings.timeout, limits::MaxCheckBodyBytes});
    CURL* e = transfer->easy();
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // Each check measures its own connection: nothing reused from another check or kept after.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    // Every candidate is a host of its own: cached names would only pile up, and libcurl walks
    // its whole name cache when it prunes it, so with 100,000 candidates checks slowed to a crawl.
    curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    if (!token.empty())
        transfer->addHeader(std::string(TokenHeader) + ": " + token);
    return transfer;
}

// The proxy as libcurl names it. SOCKS5 leaves a host name to the proxy to resolve; SOCKS4 has
// no room for one, so libcurl resolves it here.
std::string proxyUrl(const Candidate& candidate, bool targetIsNamed)
{
    std::string_view scheme = "http://";
    switch (candidate.type) {
    case ProxyType::Http:
    case ProxyType::ConnectTunnel:
        break;
    case ProxyType::Socks4:
        scheme = "socks4://";
        break;
    case ProxyType::Socks5:
        scheme = targetIsNamed ? "socks5h://" : "socks5://";
        break;
    }
    std::string url;
    url.reserve(scheme.size() + candidate.address.size() + 6);
    url.append(scheme).append(candidate.address).push_back(':');
    url.append(std::to_string(candidate.port));
    return url;
}

// Whether the URL's host is a name rather than an address literal.
bool hostIsNamed(const std::string& url)
{
    CURLU* parsed = curl_url();
    if (!parsed)
        return true;
    char* host = nullptr;
    bool named = true;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string_view h(host);
        named = !(isIpAddress(h) || (h.size() > 2 && h.front() == '[' && h.back() == ']'));
        curl_free(host);
    }
    curl_url_cleanup(parsed);
    return named;
}

} // namespace

ProxyChecker::ProxyChecker(TransferLoop& loop, CheckSettings settings)
    : m_loop(loop), m_settings(std::move(settings)),
      m_targetIsNamed(hostIsNamed(m_settings.checkUrl))
{
}

void ProxyChecker::profileTarget(std::function<void(std::optional<TargetProfile>)> done)
{
    std::string token = freshToken();
    auto transfer = makeRequest(m_settings, token);
    // Directly, whatever proxy the environment names.
    curl_easy_setopt(transfer->easy(), CURLOPT_PROXY, "");
    transfer->start(
        m_loop,
        [token = std::move(token), done = std::move(done)](Transfer& t, CURLcode result) {
            if (result != CURLE_OK || t.responseCode() != 200) {
                done(std::nullopt);
                return;
            }
            const Echo echo = readEcho(t.body(), token, {});
            if (!isIpAddress(echo.address)) {
                done(std::nullopt);
                return;
            }
            done(TargetProfile{std::string(echo.address), echo.tokenCameBack});
        },
        Priority::Urgent);
}

void ProxyChecker::setProfile(TargetProfile profile)
{
    m_profile = std::move(profile);
}

void ProxyChecker::check(const Candidate& candidate, Done done, Priority priority)
{
    const bool echoes = m_profile && m_profile->echoesHeaders;
    std::string token = echoes ? freshToken() : std::string();
    auto transfer = makeRequest(m_settings, token);
    CURL* e = transfer->easy();
    curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl(candidate, m_targetIsNamed).c_str());
    // An empty exception list: the proxy is used even for a target in the environment's
    // no_proxy.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    if (candidate.type == ProxyType::ConnectTunnel)
        curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);

    std::string ownAddress = m_profile ? m_profile->ownAddress : std::string();
    transfer->start(
        m_loop,
        [candidate, echoes, token = std::move(token), ownAddress = std::move(ownAddress),
         done = std::move(done)](Transfer& t, CURLcode result) {
            CheckOutcome outcome;
            outcome.candidate = candidate;
            outcome.readyToSendTime = t.elapsed(CURLINFO_PRETRANSFER_TIME_T);
            outcome.totalTime = t.elapsed(CURLINFO_TOTAL_TIME_T);
            const long status = t.responseCode();
            if (result != CURLE_OK) {
                outcome.failure = t.failure(result);
            } else if (status != 200) {
                outcome.failure = "HTTP status " + std::to_string(status);
            } else {
                const Echo echo = readEcho(t.body(), token, ownAddress);
                if (!isIpAddress(echo.address)) {
                    outcome.failure = "the answer does not start with an address";
                } else if (echoes && !echo.tokenCameBack) {
                    outcome.failure = "the check token did not come back";
                } else {
                    outcome.works = true;
                    outcome.exitAddress = std::string(echo.address);
                    outcome.anonymity = anonymityOf(candidate.type, echoes, echo);
                }
            }
            done(outcome);
        },
        priority);
}

} // namespace tessivar::service
