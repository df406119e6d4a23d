#include "ProxyChecker.h"

#include "AsciiText.h"
#include "FetchProxy.h"
#include "MemoryFile.h"
#include "ServiceLimits.h"
#include "Transfer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <openssl/ssl.h>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <sys/random.h>
#include <system_error>
#include <utility>

namespace tessivar::service {

namespace {

// How much a judge's answer can be trusted, best last: the tiers checks are spread within.
enum class Tier
{
    AddressOnly,
    Echoes,
    Proves
};

// 128 bits from the kernel's CSPRNG, in hex. A proxy that has seen every earlier token still
// cannot produce the next one. Random bytes are taken a page at a time.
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

// The trust anchors of the TLS target as one bundle libcurl can read by name: the system's and
// those of --check-ca-file, in a memory file. Empty when no CA file is given (libcurl's own
// bundle serves) or the bundle cannot be made.
class TlsAnchors final
{
public:
    explicit TlsAnchors(const std::string& caFile)
    {
        if (caFile.empty())
            return;
        std::string pem;
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        for (const char* file : {info ? info->cainfo : nullptr, caFile.c_str()}) {
            if (!file)
                continue;
            std::ifstream in(file, std::ios::binary);
            pem.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            pem += '\n';
        }
        try {
            m_bundle.emplace("tessivar-check-anchors", pem);
        } catch (const std::system_error&) {
            // The CA file is then given to libcurl as it is.
        }
    }

    const std::string& path() const
    {
        static const std::string none;
        return m_bundle ? m_bundle->path() : none;
    }

private:
    std::optional<MemoryFile> m_bundle;
};

// libcurl hands every connection the one session object it caches, and OpenSSL marks a session
// unusable for good when a connection that holds it ends badly. One such check spoiled the
// cached session for the checks after it: a fifth of the handshakes with the target were full
// ones. Each connection resumes from a copy of its own instead.
void resumeFromACopy(const SSL* constSsl, int where, int)
{
    if (!(where & SSL_CB_HANDSHAKE_START))
        return;
    SSL* ssl = const_cast<SSL*>(constSsl); // the callback's signature only; OpenSSL's own
    if (SSL_SESSION* shared = SSL_get_session(ssl)) {
        if (SSL_SESSION* own = SSL_SESSION_dup(shared)) {
            SSL_set_session(ssl, own);
            SSL_SESSION_free(own);
        }
    }
}

CURLcode resumeFromCopies(CURL*, void* context, void*)
{
    SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(context), &resumeFromACopy);
    return CURLE_OK;
}

// Whether libcurl speaks TLS through OpenSSL, whose context resumeFromCopies is given.
bool curlUsesOpenSsl()
{
    static const bool openSsl = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info && info->ssl_version &&
               std::string_view(info->ssl_version).substr(0, 8) == "OpenSSL/";
    }();
    return openSsl;
}

// A request with the settings every check shares; the proxy is left to the caller. With a
// token, the token header goes with it.
std::shared_ptr<Transfer> makeRequest(const std::string& url, const CheckSettings& settings,
                                      const std::string& token, const TlsAnchors& anchors,
                                      TransferLoop& loop)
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
    if (url == settings.tlsUrl) {
        // Anchors from one bundle file alone let libcurl keep them parsed from one connection
        // to the next; with a folder of them it parses the whole bundle for every check, which
        // cost more than the handshake itself.
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        if (!anchors.path().empty()) {
            curl_easy_setopt(e, CURLOPT_CAINFO, anchors.path().c_str());
        } else if (!settings.caFile.empty()) {
            curl_easy_setopt(e, CURLOPT_CAINFO, settings.caFile.c_str());
            if (const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
                info && info->capath)
                curl_easy_setopt(e, CURLOPT_CAPATH, info->capath);
        }
        // Resuming a session the target gave an earlier check spares its certificate chain
        // being sent, parsed and verified again. A proxy that intercepts cannot resume a
        // session it never held the keys of: it must show a certificate, which is verified.
        curl_easy_setopt(e, CURLOPT_SHARE, loop.tlsSessions());
        if (curlUsesOpenSsl())
            curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &resumeFromCopies);
    }
    if (!token.empty())
        transfer->addHeader(std::string(TokenHeader) + ": " + token);
    return transfer;
}

// Whether the connection to the proxy was made: a failure after that may be the far side's.
// libcurl counts a SOCKS connection as made only once the proxy has reached the far side, so a
// SOCKS proxy's own refusal (CURLE_PROXY) shows it was reached too.
bool reachedProxy(CURL* easy, CURLcode result)
{
    curl_off_t micros = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &micros);
    return micros > 0 || result == CURLE_PROXY;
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

// Why the TLS target, asked directly, cannot vouch for tunnels: the status page and the log say
// it to a person deciding whether to trust the https lists.
std::string tlsTargetProblem(const Transfer& transfer, CURLcode result)
{
    switch (result) {
    case CURLE_PEER_FAILED_VERIFICATION: {
        // The chain's verdict. libcurl checks the name itself, after a sound chain, and marks a
        // mismatch as unspecified (OpenSSL's code 1).
        long verdict = X509_V_OK;
        curl_easy_getinfo(transfer.easy(), CURLINFO_SSL_VERIFYRESULT, &verdict);
        switch (verdict) {
        case X509_V_OK:
        case X509_V_ERR_UNSPECIFIED:
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "证书上的名称与地址不符";
        default:
            return "证书不受信任";
        }
    }
    case CURLE_SSL_CONNECT_ERROR:
        return "TLS 握手失败";
    case CURLE_COULDNT_RESOLVE_HOST:
        return "找不到主机";
    case CURLE_COULDNT_CONNECT:
        return "无法连接";
    case CURLE_OPERATION_TIMEDOUT:
        return "超时未应答";
    default:
        return "连接失败：" + transfer.failure(result);
    }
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

struct ProxyChecker::Impl : std::enable_shared_from_this<Impl>
{
    // A judge or the TLS target as this round uses it.
    struct Target
    {
        std::string url;
        bool named = true;
        Tier tier = Tier::AddressOnly;
        // The shape of its own answer: one of another shape came from someone else.
        JudgeFormat format = JudgeFormat::Echo;
        bool showsHeaders = false;
        bool healthy = false;
        std::string ownAddress;
        // Asked through the fetch proxy, as only that way it answered the profile.
        bool throughFetchProxy = false;
        // Asking it directly whether it still answers; one request at a time.
        bool probing = false;
        Clock::Monotonic probeStarted{};
        std::optional<Clock::Monotonic> lastHealthyProbe;   // when it started
        std::vector<std::function<void(bool)>> waiting;     // for the probe under way
        std::vector<std::function<void(bool)>> waitingNext; // for one started after it
    };

    struct Check
    {
        Candidate candidate;
        Done done;
        Priority priority = Priority::Normal;
        CheckOutcome outcome;
        Clock::Monotonic started{};
        bool tlsTried = false;
        // What an HTTP proxy's plain answer named, and whether a proof vouched for it.
        std::string plainExit;
        bool plainProven = false;
    };

    TransferLoop& loop;
    CheckSettings settings;
    TlsAnchors anchors; // after settings, from which it is made
    std::vector<Target> judges;
    Target tls;
    FetchProxyInUse fetchRoute; // where the fetch proxy is, if any
    bool profiled = false;
    std::uint64_t round = 0; // probes of an earlier round change nothing

    // A judge's answer that came before the first profile. Whether the judge echoes the token,
    // proves, or answers in this shape at all is known only once it has been asked directly;
    // until then such an answer proves nothing (a proxy's own page looks the same).
    struct EarlyAnswer
    {
        std::shared_ptr<Check> check;
        JudgeAnswer answer;
        std::string token;
        Target* judge = nullptr;
    };
    std::vector<EarlyAnswer> earlyAnswers;
    std::size_t turn = 0;

    Impl(TransferLoop& l, CheckSettings s)
        : loop(l), settings(std::move(s)), anchors(settings.caFile),
          fetchRoute(fetchProxyInUse(settings.fetchProxy, "", &std::getenv))
    {
        for (const auto& url : settings.judgeUrls) {
            Target judge;
            judge.url = url;
            judge.named = hostIsNamed(url);
            judge.healthy = true; // until the first profile, the first judge is used blindly
            judges.push_back(std::move(judge));
        }
        tls.url = settings.tlsUrl;
        tls.named = hostIsNamed(tls.url);
        // Used blindly until the first profile, as the first judge is: a certificate that fails
        // verification is blamed on a proxy only once the target has been asked directly.
        tls.healthy = !tls.url.empty();
    }

    Clock::Monotonic now() const
    {
        return settings.clock ? settings.clock->monotonicNow() : MonotonicClock::now();
    }

    void log(const std::string& line) const
    {
        if (settings.log)
            settings.log(line);
    }

    // Whether an answer looks like the judge's own. A proxy that answers itself, a captive page
    // shaped like an echo, say, rarely matches a judge's format and its header lines both.
    static bool shapedLike(const JudgeAnswer& answer, const Target& judge)
    {
        return answer.format == judge.format && answer.headers.empty() != judge.showsHeaders;
    }

    // --- Direct requests: the profile and the health probes ---

    using Answered =
        std::function<void(std::optional<JudgeAnswer>, std::string token, std::string failure)>;

    // Asks target directly, or through the fetch proxy; done gets the answer when it is a
    // judge's, with the token sent.
    void askDirectly(const std::string& url, bool sendToken, bool throughFetchProxy, Answered done)
    {
        std::string token = sendToken ? freshToken() : std::string();
        auto transfer = makeRequest(url, settings, token, anchors, loop);
        if (!throughFetchProxy) {
            // Directly, whatever proxy the environment names.
            curl_easy_setopt(transfer->easy(), CURLOPT_PROXY, "");
        } else if (!settings.fetchProxy.empty()) {
            // As source fetches go: the proxy given carries it, whatever no_proxy says; without
            // one libcurl takes the environment's.
            curl_easy_setopt(transfer->easy(), CURLOPT_PROXY, settings.fetchProxy.c_str());
            curl_easy_setopt(transfer->easy(), CURLOPT_NOPROXY, "");
        }
        // The TLS target's failures are shown to whoever reads the https lists.
        const bool tlsTarget = url == settings.tlsUrl;
        transfer->start(
            loop,
            [token, tlsTarget, done = std::move(done)](Transfer& t, CURLcode result) {
                if (result != CURLE_OK) {
                    done(std::nullopt, token,
                         tlsTarget ? tlsTargetProblem(t, result) : t.failure(result));
                    return;
                }
                if (const long status = t.responseCode(); status != 200) {
                    done(std::nullopt, token, "HTTP 状态 " + std::to_string(status));
                    return;
                }
                auto answer = readJudgeAnswer(t.body());
                done(std::move(answer), token, answer ? std::string() : "应答中没有地址");
            },
            Priority::Urgent);
    }

    // Asks target directly and, when that fails and a fetch proxy is set, through it; done also
    // gets whether the answer came through the proxy. Both failures are named when both fail.
    void reach(const std::string& url, bool sendToken,
               std::function<void(std::optional<JudgeAnswer>, std::string token,
                                  std::string failure, bool throughFetchProxy)>
                   done)
    {
        auto self = shared_from_this();
        askDirectly(
            url, sendToken, false,
            [self, url, sendToken, done = std::move(done)](
                std::optional<JudgeAnswer> answer, std::string token, std::string failure) mutable {
                if (answer || !self->fetchRoute.forUrl(url)) {
                    done(std::move(answer), std::move(token), std::move(failure), false);
                    return;
                }
                self->askDirectly(
                    url, sendToken, true,
                    [direct = std::move(failure), done = std::move(done)](
                        std::optional<JudgeAnswer> answer, std::string token, std::string failure) {
                        const bool through = answer.has_value();
                        done(std::move(answer), std::move(token),
                             through ? std::string()
                                     : "直接访问：" + direct + "；经获取代理：" + failure,
                             through);
                    });
            });
    }

    void profile(std::function<void(TargetProfile)> done)
    {
        struct Gathering
        {
            TargetProfile profile;
            std::size_t pending = 0;
            std::function<void(TargetProfile)> done;
        };
        auto gathering = std::make_shared<Gathering>();
        gathering->done = std::move(done);
        gathering->profile.judges.resize(judges.size());
        gathering->profile.tlsChecked = !settings.tlsUrl.empty();
        gathering->profile.fetchProxyTried = fetchRoute.any();
        gathering->pending = judges.size() + (gathering->profile.tlsChecked ? 1 : 0);
        const auto oneEnded = [gathering] {
            if (--gathering->pending == 0)
                gathering->done(std::move(gathering->profile));
        };
        if (gathering->pending == 0) {
            gathering->done(std::move(gathering->profile));
            return;
        }
        const auto secret = settings.secret;
        for (std::size_t i = 0; i < judges.size(); ++i) {
            gathering->profile.judges[i].url = judges[i].url;
            reach(judges[i].url, true,
                  [gathering, i, secret, oneEnded](std::optional<JudgeAnswer> answer,
                                                   std::string token, std::string failure,
                                                   bool throughFetchProxy) {
                      JudgeProfile& p = gathering->profile.judges[i];
                      p.answered = answer.has_value();
                      p.throughFetchProxy = throughFetchProxy;
                      p.failure = std::move(failure);
                      if (answer) {
                          p.ownAddress = answer->caller;
                          p.format = answer->format;
                          p.showsHeaders = !answer->headers.empty();
                          p.echoesHeaders = answer->carriesToken(token);
                          p.proves = p.echoesHeaders && secret &&
                                     secret->verifies(answer->proof, token, answer->caller);
                      }
                      oneEnded();
                  });
        }
        if (gathering->profile.tlsChecked)
            reach(settings.tlsUrl, false,
                  [gathering, oneEnded](std::optional<JudgeAnswer> answer, std::string,
                                        std::string failure, bool throughFetchProxy) {
                      gathering->profile.tlsAnswered = answer.has_value();
                      gathering->profile.tlsThroughFetchProxy = throughFetchProxy;
                      gathering->profile.tlsFailure = std::move(failure);
                      oneEnded();
                  });
    }

    void use(const TargetProfile& p)
    {
        ++round;
        profiled = true;
        for (std::size_t i = 0; i < judges.size() && i < p.judges.size(); ++i) {
            Target& judge = judges[i];
            const JudgeProfile& jp = p.judges[i];
            judge.healthy = jp.answered;
            judge.throughFetchProxy = jp.throughFetchProxy;
            judge.ownAddress = jp.ownAddress;
            judge.format = jp.format;
            judge.showsHeaders = jp.showsHeaders;
            judge.tier =
                jp.proves ? Tier::Proves : (jp.echoesHeaders ? Tier::Echoes : Tier::AddressOnly);
            judge.lastHealthyProbe.reset();
        }
        tls.healthy = p.tlsChecked && p.tlsAnswered;
        tls.throughFetchProxy = p.tlsThroughFetchProxy;
        tls.lastHealthyProbe.reset();

        auto early = std::move(earlyAnswers);
        earlyAnswers.clear();
        for (EarlyAnswer& e : early)
            judgeLate(e);
    }

    // Judges an early answer as a check started now would have been judged.
    void judgeLate(const EarlyAnswer& early)
    {
        const Target& judge = *early.judge;
        if (!judge.healthy) {
            // Not reachable directly: only the token can show the answer came from the judge.
            if (early.answer.carriesToken(early.token))
                pass(early.check, early.answer, judge, Tier::AddressOnly);
            else
                leaveUnjudged(early.check, "检查目标不能直接访问，无法核对这个应答");
            return;
        }
        std::string failure = answerFailure(early.answer, early.token, judge, judge.tier);
        if (failure.empty())
            pass(early.check, early.answer, judge, judge.tier);
        else
            fail(early.check, std::move(failure));
    }

    // Calls answer with whether target was healthy at some time since `since` (or within a
    // probe interval of it), asking it directly when nobody has lately.
    void askHealth(Target& target, Clock::Monotonic since, std::function<void(bool)> answer)
    {
        if (!target.healthy) {
            answer(false);
            return;
        }
        if (target.lastHealthyProbe &&
            *target.lastHealthyProbe + limits::JudgeProbeInterval >= since) {
            answer(true);
            return;
        }
        if (target.probing) {
            (target.probeStarted + limits::JudgeProbeInterval >= since ? target.waiting
                                                                       : target.waitingNext)
                .push_back(std::move(answer));
            return;
        }
        target.waiting.push_back(std::move(answer));
        probe(target);
    }

    void probe(Target& target)
    {
        target.probing = true;
        target.probeStarted = now();
        const bool isTls = &target == &tls;
        const Tier tier = target.tier;
        const auto secret = settings.secret;
        askDirectly(target.url, !isTls && tier != Tier::AddressOnly, target.throughFetchProxy,
                    [self = shared_from_this(), &target, roundThen = round, tier, secret, isTls](
                        std::optional<JudgeAnswer> answer, std::string token, std::string failure) {
                        bool healthy = answer.has_value();
                        if (healthy && !isTls)
                            healthy = shapedLike(*answer, target);
                        if (healthy && !isTls && tier != Tier::AddressOnly)
                            healthy = answer->carriesToken(token);
                        if (healthy && tier == Tier::Proves)
                            healthy =
                                secret && secret->verifies(answer->proof, token, answer->caller);
                        self->probeEnded(target, roundThen, healthy,
                                         failure.empty() ? "令牌或证明没有返回" : failure);
                    });
    }

    void probeEnded(Target& target, std::uint64_t roundThen, bool healthy, const std::string& why)
    {
        target.probing = false;
        if (roundThen == round) {
            if (healthy) {
                target.lastHealthyProbe = target.probeStarted;
            } else if (target.healthy) {
                target.healthy = false;
                log((&target == &tls ? "TLS 检查目标 " : "检查目标 ") + target.url +
                    " 不再正常应答（" + why + "），本轮余下的检查不再使用它");
            }
        }
        auto waiting = std::move(target.waiting);
        target.waiting = std::move(target.waitingNext);
        target.waitingNext.clear();
        for (auto& answer : waiting)
            answer(target.healthy && healthy);
        if (!target.waiting.empty())
            probe(target);
    }

    // --- Checks ---

    // The next judge of the best tier among the healthy ones; nothing when none is left.
    Target* pickJudge()
    {
        if (!profiled)
            return judges.empty() ? nullptr : &judges.front();
        std::optional<Tier> best;
        for (const Target& judge : judges)
            if (judge.healthy && (!best || judge.tier > *best))
                best = judge.tier;
        if (!best)
            return nullptr;
        for (std::size_t n = 0; n < judges.size(); ++n) {
            Target& judge = judges[turn++ % judges.size()];
            if (judge.healthy && judge.tier == *best)
                return &judge;
        }
        return nullptr;
    }

    // Set and answering directly (or not yet profiled): it can vouch for tunnels.
    bool tlsActive() const { return tls.healthy; }

    // A tunnel (CONNECT or SOCKS) carries the request as it is: the TLS target's verified answer
    // tells all the judge could, so the judge is asked only when that answer does not come.
    // An HTTP proxy still meets the judge first, whose echo shows what it adds. A CONNECT
    // proxy is listed for HTTPS alone, which only a verified TLS answer can show: without one
    // it is not judged at all.
    void start(const std::shared_ptr<Check>& check)
    {
        check->started = now();
        const ProxyType type = check->candidate.type;
        if (type == ProxyType::ConnectTunnel && !tlsActive())
            leaveUnjudged(check, "本轮 TLS 检查目标不能为隧道作证");
        else if (type != ProxyType::Http && tlsActive())
            startTls(check);
        else
            startJudge(check);
    }

    void finish(const std::shared_ptr<Check>& check) { check->done(check->outcome); }

    void fail(const std::shared_ptr<Check>& check, std::string failure)
    {
        check->outcome.works = false;
        check->outcome.failure = std::move(failure);
        check->outcome.exitAddress.clear();
        check->outcome.exitVerified = false;
        check->outcome.plainForged = false;
        finish(check);
    }

    void leaveUnjudged(const std::shared_ptr<Check>& check, std::string why)
    {
        check->outcome.inconclusive = true;
        fail(check, std::move(why));
    }

    void startJudge(const std::shared_ptr<Check>& check)
    {
        Target* judge = pickJudge();
        if (!judge) {
            leaveUnjudged(check, "本轮没有判定页应答");
            return;
        }
        const Tier tier = profiled ? judge->tier : Tier::AddressOnly;
        // Before the first profile the token goes along: whether it had to come back is
        // decided when the profile is there.
        std::string token = tier != Tier::AddressOnly || !profiled ? freshToken() : std::string();
        auto transfer = makeRequest(judge->url, settings, token, anchors, loop);
        CURL* e = transfer->easy();
        curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl(check->candidate, judge->named).c_str());
        // An empty exception list: the proxy is used even for a target in the environment's
        // no_proxy.
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        if (check->candidate.type == ProxyType::ConnectTunnel)
            curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
        transfer->start(
            loop,
            [self = shared_from_this(), check, judge, tier, token = std::move(token),
             roundThen = round](Transfer& t, CURLcode result) {
                self->judgeAnswered(check, t, token, *judge, tier, roundThen, result);
            },
            check->priority);
    }

    void judgeAnswered(const std::shared_ptr<Check>& check, Transfer& transfer,
                       const std::string& token, Target& judge, Tier tier, std::uint64_t roundThen,
                       CURLcode result)
    {
        CheckOutcome& outcome = check->outcome;
        outcome.candidate = check->candidate;
        outcome.readyToSendTime = transfer.elapsed(CURLINFO_PRETRANSFER_TIME_T);
        outcome.totalTime = transfer.elapsed(CURLINFO_TOTAL_TIME_T);
        std::string failure;
        std::optional<JudgeAnswer> answer;
        if (result != CURLE_OK) {
            failure = transfer.failure(result);
        } else if (const long status = transfer.responseCode(); status != 200) {
            failure = "HTTP 状态 " + std::to_string(status);
        } else if (answer = readJudgeAnswer(transfer.body()); !answer) {
            failure = "应答不是判定页的";
        } else if (!profiled) {
            earlyAnswers.push_back({check, std::move(*answer), token, &judge});
            return;
        } else {
            failure = answerFailure(*answer, token, judge, tier);
        }
        if (failure.empty()) {
            pass(check, *answer, judge, tier);
            return;
        }
        if (!reachedProxy(transfer.easy(), result) || !profiled || roundThen != round) {
            fail(check, std::move(failure));
            return;
        }
        // The proxy was reached: the judge may be the one failing.
        askHealth(judge, check->started,
                  [self = shared_from_this(), check, failure = std::move(failure)](bool healthy) {
                      if (healthy)
                          self->fail(check, failure);
                      else
                          self->startJudge(check);
                  });
    }

    // Why a judge's answer through the proxy does not count; empty when it does.
    std::string answerFailure(const JudgeAnswer& answer, const std::string& token,
                              const Target& judge, Tier tier) const
    {
        if (!shapedLike(answer, judge))
            return "应答的格式与判定页不符";
        if (tier != Tier::AddressOnly && !answer.carriesToken(token))
            return "检查令牌没有返回";
        if (tier == Tier::Proves && !settings.secret->verifies(answer.proof, token, answer.caller))
            return "判定页的证明无法验证";
        return {};
    }

    void pass(const std::shared_ptr<Check>& check, const JudgeAnswer& answer, const Target& judge,
              Tier tier)
    {
        CheckOutcome& outcome = check->outcome;
        outcome.works = true;
        outcome.failure.clear();
        outcome.exitAddress = answer.caller;
        outcome.exitVerified = tier == Tier::Proves;
        check->plainExit = answer.caller;
        check->plainProven = tier == Tier::Proves;
        if (check->candidate.type != ProxyType::Http)
            outcome.anonymity = Anonymity::Elite; // a tunnel carries the request as it is
        else if (tier == Tier::AddressOnly)
            outcome.anonymity = Anonymity::Unknown;
        else
            outcome.anonymity = anonymityFrom(answer, judge.ownAddress);
        if (tlsActive() && !check->tlsTried)
            startTls(check);
        else
            finish(check);
    }

    void startTls(const std::shared_ptr<Check>& check)
    {
        check->tlsTried = true;
        auto transfer = makeRequest(tls.url, settings, {}, anchors, loop);
        CURL* e = transfer->easy();
        curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl(check->candidate, tls.named).c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        if (check->candidate.type == ProxyType::Http ||
            check->candidate.type == ProxyType::ConnectTunnel)
            curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
        transfer->start(
            loop,
            [self = shared_from_this(), check, roundThen = round](Transfer& t, CURLcode result) {
                self->tlsAnswered(check, t, roundThen, result);
            },
            check->priority);
    }

    void tlsAnswered(const std::shared_ptr<Check>& check, Transfer& transfer,
                     std::uint64_t roundThen, CURLcode result)
    {
        CheckOutcome& outcome = check->outcome;
        const ProxyType type = check->candidate.type;
        // For a tunnel this is the whole check, unless it falls back to the judge.
        const bool wholeCheck = type != ProxyType::Http;
        if (wholeCheck) {
            outcome.candidate = check->candidate;
            outcome.readyToSendTime = transfer.elapsed(CURLINFO_PRETRANSFER_TIME_T);
            outcome.totalTime = transfer.elapsed(CURLINFO_TOTAL_TIME_T);
        }
        std::optional<JudgeAnswer> answer;
        std::string failure;
        if (result != CURLE_OK)
            failure = transfer.failure(result);
        else if (const long status = transfer.responseCode(); status != 200)
            failure = "HTTP 状态 " + std::to_string(status);
        else if (answer = readJudgeAnswer(transfer.body()); !answer)
            failure = "TLS 检查目标的应答中没有地址";

        if (failure.empty()) {
            outcome.tls = TlsResult::Passed;
            // An HTTP proxy whose plain answer named another exit than this verified one made
            // that answer up, unless a proof vouched for it: it is judged as the tunnel it is.
            if (type == ProxyType::Http && !check->plainProven &&
                answer->caller != check->plainExit) {
                outcome.plainForged = true;
                outcome.anonymity = Anonymity::Elite;
                outcome.readyToSendTime = transfer.elapsed(CURLINFO_PRETRANSFER_TIME_T);
                outcome.totalTime = transfer.elapsed(CURLINFO_TOTAL_TIME_T);
            }
            outcome.exitAddress = answer->caller;
            outcome.exitVerified = true;
            if (wholeCheck) {
                outcome.works = true;
                outcome.failure.clear();
                outcome.anonymity = Anonymity::Elite;
            }
            finish(check);
            return;
        }
        // What the TLS check found stands. A proxy that tampered is out, whatever its type.
        // Whether it works without HTTPS is the judge's to say, except for a CONNECT proxy,
        // whose one use is the tunnel: left unjudged when the target was the one failing.
        const auto ended = [self = shared_from_this(), check](TlsResult tls,
                                                              const std::string& why) {
            check->outcome.tls = tls;
            if (tls == TlsResult::Tampered) {
                self->fail(check, why);
                return;
            }
            switch (check->candidate.type) {
            case ProxyType::Http:
                self->finish(check);
                break;
            case ProxyType::ConnectTunnel:
                if (tls == TlsResult::NotChecked)
                    self->leaveUnjudged(check, why);
                else
                    self->fail(check, why);
                break;
            case ProxyType::Socks4:
            case ProxyType::Socks5:
                self->startJudge(check);
                break;
            }
        };
        if (result == CURLE_PEER_FAILED_VERIFICATION) {
            // A proxy is blamed only while the target's own certificate still verifies: a
            // target that changed its certificate mid-round must not put every proxy out.
            askHealth(tls, check->started, [ended, why = "TLS 被篡改：" + failure](bool healthy) {
                ended(healthy ? TlsResult::Tampered : TlsResult::NotChecked, why);
            });
            return;
        }
        if (!reachedProxy(transfer.easy(), result)) {
            // Nothing answers there: the judge would find no one either.
            if (wholeCheck && type != ProxyType::ConnectTunnel)
                fail(check, std::move(failure));
            else
                ended(TlsResult::Failed, "经代理的 HTTPS：" + failure);
            return;
        }
        if (roundThen != round) {
            ended(TlsResult::Failed, "经代理的 HTTPS：" + failure);
            return;
        }
        askHealth(tls, check->started, [ended, failure = std::move(failure)](bool healthy) {
            // When the target failed, not the proxy, the check is judged as if no
            // TLS target were set.
            ended(healthy ? TlsResult::Failed : TlsResult::NotChecked,
                  "经代理的 HTTPS：" + failure);
        });
    }
};

ProxyChecker::ProxyChecker(TransferLoop& loop, CheckSettings settings)
    : m_impl(std::make_shared<Impl>(loop, std::move(settings)))
{
}

ProxyChecker::~ProxyChecker()
{
    // Waiting checks hold the checker; let go of them, or neither would ever be freed.
    m_impl->tls.waiting.clear();
    m_impl->tls.waitingNext.clear();
    for (auto& judge : m_impl->judges) {
        judge.waiting.clear();
        judge.waitingNext.clear();
    }
    m_impl->earlyAnswers.clear();
}

void ProxyChecker::profileTarget(std::function<void(TargetProfile)> done)
{
    m_impl->profile(std::move(done));
}

void ProxyChecker::setProfile(TargetProfile profile)
{
    m_impl->use(profile);
}

std::size_t ProxyChecker::answersAwaitingProfile() const
{
    return m_impl->earlyAnswers.size();
}

void ProxyChecker::check(const Candidate& candidate, Done done, Priority priority)
{
    auto check = std::make_shared<Impl::Check>();
    check->candidate = candidate;
    check->done = std::move(done);
    check->priority = priority;
    check->outcome.candidate = candidate;
    m_impl->start(check);
}

} // namespace tessivar::service
