#include "CheckRequests.h"

#include "AsciiText.h"
#include "ServiceLimits.h"

#include <array>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <sys/random.h>
#include <utility>

namespace tessivar::service {

namespace {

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

} // namespace

// Random bytes are taken a page at a time: one system call per 256 tokens.
std::string freshToken()
{
    thread_local std::array<unsigned char, 4096> pool{};
    thread_local std::size_t used = pool.size();
    if (used + limits::CheckTokenBytes > pool.size()) {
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
    std::string token = hexText(pool.data() + used, limits::CheckTokenBytes);
    used += limits::CheckTokenBytes;
    return token;
}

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

// libcurl counts a SOCKS connection as made only once the proxy has reached the far side, so a
// SOCKS proxy's own refusal (CURLE_PROXY) shows it was reached too.
bool reachedProxy(CURL* easy, CURLcode result)
{
    curl_off_t micros = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &micros);
    return micros > 0 || result == CURLE_PROXY;
}

std::shared_ptr<Transfer> checkRequest(const std::string& url, const CheckSettings& settings,
                                       const std::string& token)
{
    auto transfer = Transfer::create(
        url, {settings.connectTimeout, settings.timeout, limits::MaxCheckBodyBytes});
    CURL* e = transfer->easy();
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // Each check measures its own connection: nothing reused from another check or kept after.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    // Every candidate is a host of its own: cached names would only pile up, and libcurl walks
    // its whole name cache when it prunes it, so with 100,000 candidates checks slowed to a crawl.
    curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    // Verification stays on whatever happens; a CA file only adds anchors to the system's.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!token.empty())
        transfer->addHeader(std::string(TokenHeader) + ": " + token);
    return transfer;
}

void routeThrough(Transfer& transfer, const Candidate& candidate, bool targetIsNamed, bool tunnel)
{
    CURL* e = transfer.easy();
    curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl(candidate, targetIsNamed).c_str());
    // An empty exception list: the proxy is used even for a target in the environment's
    // no_proxy.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    if (tunnel)
        curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
}

void routeWithout(Transfer& transfer, bool throughFetchProxy, const CheckSettings& settings)
{
    if (!throughFetchProxy) {
        curl_easy_setopt(transfer.easy(), CURLOPT_PROXY, "");
    } else if (!settings.fetchProxy.empty()) {
        // As source fetches go: the proxy given carries it, whatever no_proxy says; without
        // one libcurl takes the environment's.
        curl_easy_setopt(transfer.easy(), CURLOPT_PROXY, settings.fetchProxy.c_str());
        curl_easy_setopt(transfer.easy(), CURLOPT_NOPROXY, "");
    }
}

namespace {

void askTargetOnce(TransferLoop& loop, const DirectRequest& request, bool sendToken,
                   bool throughFetchProxy, FailureText failureText, Reached done, unsigned restarts)
{
    std::string token = sendToken ? freshToken() : std::string();
    auto transfer = request(throughFetchProxy, token);
    transfer->start(
        loop,
        [&loop, request, sendToken, token, throughFetchProxy, restarts,
         failureText = std::move(failureText),
         done = std::move(done)](Transfer& t, CURLcode result) mutable {
            // A target whose answer waited for the loop has not failed: it is asked again.
            if (t.timedOutByLoop(result) && restarts < limits::MaxCheckRestarts) {
                askTargetOnce(loop, request, sendToken, throughFetchProxy, std::move(failureText),
                              std::move(done), restarts + 1);
                return;
            }
            if (result != CURLE_OK) {
                done(std::nullopt, token, failureText(t, result), throughFetchProxy);
                return;
            }
            if (const long status = t.responseCode(); status != 200) {
                done(std::nullopt, token, "HTTP 状态 " + std::to_string(status), throughFetchProxy);
                return;
            }
            auto answer = readJudgeAnswer(t.body());
            const bool named = answer.has_value();
            done(std::move(answer), token, named ? std::string() : "应答中没有地址",
                 throughFetchProxy);
        },
        Priority::Urgent);
}

} // namespace

void askTarget(TransferLoop& loop, const DirectRequest& request, bool sendToken,
               bool throughFetchProxy, FailureText failureText, Reached done)
{
    askTargetOnce(loop, request, sendToken, throughFetchProxy, std::move(failureText),
                  std::move(done), 0);
}

void reachTarget(TransferLoop& loop, const FetchProxyInUse& fetchRoute, const std::string& url,
                 DirectRequest request, bool sendToken, FailureText failureText, Reached done)
{
    const bool fallBack = fetchRoute.forUrl(url) != nullptr;
    askTarget(loop, request, sendToken, false, failureText,
              [&loop, fallBack, request, sendToken, failureText,
               done = std::move(done)](std::optional<JudgeAnswer> answer, std::string token,
                                       std::string failure, bool) mutable {
                  if (answer || !fallBack) {
                      done(std::move(answer), std::move(token), std::move(failure), false);
                      return;
                  }
                  askTarget(loop, request, sendToken, true, std::move(failureText),
                            [direct = std::move(failure),
                             done = std::move(done)](std::optional<JudgeAnswer> answer,
                                                     std::string token, std::string failure, bool) {
                                const bool through = answer.has_value();
                                done(std::move(answer), std::move(token),
                                     through ? std::string()
                                             : "直接访问：" + direct + "；经获取代理：" + failure,
                                     through);
                            });
              });
}

} // namespace tessivar::service
