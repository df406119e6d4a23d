#include "ProxyChecker.h"

#include "CheckRequests.h"
#include "FetchProxy.h"
#include "JudgePool.h"
#include "TlsCheck.h"
#include "Transfer.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::service {

struct ProxyChecker::Impl : std::enable_shared_from_this<Impl>
{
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
    std::shared_ptr<const CheckSettings> settings;
    FetchProxyInUse fetchRoute; // where the fetch proxy is, if any
    std::shared_ptr<JudgePool> judges;
    std::shared_ptr<TlsCheck> tls;
    std::uint64_t round = 0; // checks of an earlier round are not blamed on its targets

    // A judge's answer that came before the first profile. Whether the judge echoes the token,
    // proves, or answers in this shape at all is known only once it has been asked directly;
    // until then such an answer proves nothing (a proxy's own page looks the same).
    struct EarlyAnswer
    {
        std::shared_ptr<Check> check;
        JudgeAnswer answer;
        std::string token;
        Judge* judge = nullptr;
    };
    std::vector<EarlyAnswer> earlyAnswers;

    Impl(TransferLoop& l, CheckSettings s)
        : loop(l), settings(std::make_shared<const CheckSettings>(std::move(s))),
          fetchRoute(fetchProxyInUse(settings->fetchProxy, "", &std::getenv))
    {
        judges = std::make_shared<JudgePool>(loop, settings, fetchRoute);
        tls = std::make_shared<TlsCheck>(loop, settings, fetchRoute);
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
        gathering->profile.tlsChecked = tls->set();
        gathering->profile.fetchProxyTried = fetchRoute.any();
        gathering->pending = gathering->profile.tlsChecked ? 2 : 1;
        const auto oneEnded = [gathering] {
            if (--gathering->pending == 0)
                gathering->done(std::move(gathering->profile));
        };
        judges->profile([gathering, oneEnded](std::vector<JudgeProfile> profiles) {
            gathering->profile.judges = std::move(profiles);
            oneEnded();
        });
        if (gathering->profile.tlsChecked)
            tls->profile(
                [gathering, oneEnded](bool answered, std::string failure, bool throughFetchProxy) {
                    gathering->profile.tlsAnswered = answered;
                    gathering->profile.tlsThroughFetchProxy = throughFetchProxy;
                    gathering->profile.tlsFailure = std::move(failure);
                    oneEnded();
                });
    }

    void use(const TargetProfile& p)
    {
        ++round;
        judges->use(p.judges);
        tls->use(p);

        auto early = std::move(earlyAnswers);
        earlyAnswers.clear();
        for (EarlyAnswer& e : early)
            judgeLate(e);
    }

    // Judges an early answer as a check started now would have been judged.
    void judgeLate(const EarlyAnswer& early)
    {
        const Judge& judge = *early.judge;
        if (!judge.health.healthy()) {
            // Not reachable directly: only the token can show the answer came from the judge.
            if (early.answer.carriesToken(early.token))
                pass(early.check, early.answer, judge, JudgeTier::AddressOnly);
            else
                leaveUnjudged(early.check, "检查目标不能直接访问，无法核对这个应答");
            return;
        }
        std::string failure = judges->answerFailure(early.answer, early.token, judge, judge.tier);
        if (failure.empty())
            pass(early.check, early.answer, judge, judge.tier);
        else
            fail(early.check, std::move(failure));
    }

    // --- Checks ---

    // A tunnel (CONNECT or SOCKS) carries the request as it is: the TLS target's verified answer
    // tells all the judge could, so the judge is asked only when that answer does not come.
    // An HTTP proxy still meets the judge first, whose echo shows what it adds. A CONNECT
    // proxy is listed for HTTPS alone, which only a verified TLS answer can show: without one
    // it is not judged at all.
    void start(const std::shared_ptr<Check>& check)
    {
        check->started = settings->monotonicNow();
        const ProxyType type = check->candidate.type;
        if (type == ProxyType::ConnectTunnel && !tls->active())
            leaveUnjudged(check, "本轮 TLS 检查目标不能为隧道作证");
        else if (type != ProxyType::Http && tls->active())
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
        Judge* judge = judges->pick();
        if (!judge) {
            leaveUnjudged(check, "本轮没有判定页应答");
            return;
        }
        const bool profiled = judges->profiled();
        const JudgeTier tier = profiled ? judge->tier : JudgeTier::AddressOnly;
        // Before the first profile the token goes along: whether it had to come back is
        // decided when the profile is there.
        std::string token =
            tier != JudgeTier::AddressOnly || !profiled ? freshToken() : std::string();
        auto transfer = judges->requestThrough(*judge, check->candidate, token);
        transfer->start(
            loop,
            [self = shared_from_this(), check, judge, tier, token = std::move(token),
             roundThen = round](Transfer& t, CURLcode result) {
                self->judgeAnswered(check, t, token, *judge, tier, roundThen, result);
            },
            check->priority);
    }

    void judgeAnswered(const std::shared_ptr<Check>& check, Transfer& transfer,
                       const std::string& token, Judge& judge, JudgeTier tier,
                       std::uint64_t roundThen, CURLcode result)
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
        } else if (!judges->profiled()) {
            earlyAnswers.push_back({check, std::move(*answer), token, &judge});
            return;
        } else {
            failure = judges->answerFailure(*answer, token, judge, tier);
        }
        if (failure.empty()) {
            pass(check, *answer, judge, tier);
            return;
        }
        if (!reachedProxy(transfer.easy(), result) || !judges->profiled() || roundThen != round) {
            outcome.unreached = !reachedProxy(transfer.easy(), result);
            fail(check, std::move(failure));
            return;
        }
        // The proxy was reached: the judge may be the one failing.
        judge.health.ask(check->started, [self = shared_from_this(), check,
                                          failure = std::move(failure)](bool healthy) {
            if (healthy)
                self->fail(check, failure);
            else
                self->startJudge(check);
        });
    }

    void pass(const std::shared_ptr<Check>& check, const JudgeAnswer& answer, const Judge& judge,
              JudgeTier tier)
    {
        CheckOutcome& outcome = check->outcome;
        outcome.works = true;
        outcome.failure.clear();
        outcome.exitAddress = answer.caller;
        outcome.exitVerified = tier == JudgeTier::Proves;
        check->plainExit = answer.caller;
        check->plainProven = tier == JudgeTier::Proves;
        if (check->candidate.type != ProxyType::Http)
            outcome.anonymity = Anonymity::Elite; // a tunnel carries the request as it is
        else if (tier == JudgeTier::AddressOnly)
            outcome.anonymity = Anonymity::Unknown;
        else
            outcome.anonymity = anonymityFrom(answer, judge.ownAddress);
        if (tls->active() && !check->tlsTried)
            startTls(check);
        else
            finish(check);
    }

    void startTls(const std::shared_ptr<Check>& check)
    {
        check->tlsTried = true;
        auto transfer = tls->requestThrough(check->candidate);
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
            tls->askHealth(check->started, [ended, why = "TLS 被篡改：" + failure](bool healthy) {
                ended(healthy ? TlsResult::Tampered : TlsResult::NotChecked, why);
            });
            return;
        }
        if (!reachedProxy(transfer.easy(), result)) {
            // Nothing answers there: the judge would find no one either.
            outcome.unreached = true;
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
        tls->askHealth(check->started, [ended, failure = std::move(failure)](bool healthy) {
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
    m_impl->tls->letGo();
    m_impl->judges->letGo();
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
