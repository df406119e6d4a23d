#include "ProxyChecker.h"

#include "CheckRequests.h"
#include "FetchProxy.h"
#include "JudgePool.h"
#include "ServiceLimits.h"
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
        // Times it was made again because the service, not the proxy, ran its time out.
        unsigned restarts = 0;
    };

    TransferLoop& loop;
    std::shared_ptr<const CheckSettings> settings;
    FetchProxyInUse fetchRoute; // where the fetch proxy is, if any
    std::shared_ptr<JudgePool> judges;
    std::shared_ptr<TlsCheck> tls;
    std::uint64_t round = 0; // checks of an earlier round are not blamed on its targets

    // What came back through a candidate from a judge picked before the first profile: its
    // answer, or why none came. Whether the judge echoes the token, proves, or answers in this
    // shape at all is known only once it has been asked directly, and so is whether it answers
    // at all: until then neither an answer (a proxy's own page looks the same) nor a failure
    // (the judge may be the one failing) tells anything of the proxy.
    struct Unjudged
    {
        std::shared_ptr<Check> check;
        Judge* judge = nullptr;
        std::string token;
        std::optional<JudgeAnswer> answer;
        std::string failure; // without an answer
        bool reachedProxy = false;
    };
    std::vector<Unjudged> awaitingProfile;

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

        auto waiting = std::move(awaitingProfile);
        awaitingProfile.clear();
        for (Unjudged& w : waiting)
            judgeByProfile(w);
    }

    // Judges what came through a judge picked blindly as a check started now would have been
    // judged: by what the profile found the judge can prove.
    void judgeByProfile(Unjudged& got)
    {
        Judge& judge = *got.judge;
        if (!got.answer) {
            failedThroughProxy(got.check, judge, got.reachedProxy, std::move(got.failure));
            return;
        }
        if (!judge.health.healthy()) {
            // Not reachable directly: only the token can show the answer came from the judge.
            if (got.answer->carriesToken(got.token))
                pass(got.check, *got.answer, judge, JudgeTier::AddressOnly);
            else
                leaveUnjudged(got.check, "检查目标不能直接访问，无法核对这个应答");
            return;
        }
        std::string failure = judges->answerFailure(*got.answer, got.token, judge, judge.tier);
        if (failure.empty())
            pass(got.check, *got.answer, judge, judge.tier);
        else
            failedThroughProxy(got.check, judge, got.reachedProxy, std::move(failure));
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

    // The service, not the proxy, ran the check's time out (the loop was away while its answer
    // waited), or the round's targets changed under it: it is made again from the start, and
    // left unjudged when that keeps happening.
    void startOver(const std::shared_ptr<Check>& check)
    {
        if (++check->restarts > limits::MaxCheckRestarts) {
            leaveUnjudged(check, "服务过于繁忙，检查未能按时完成");
            return;
        }
        check->outcome = CheckOutcome{};
        check->outcome.candidate = check->candidate;
        check->tlsTried = false;
        check->plainExit.clear();
        check->plainProven = false;
        start(check);
    }

    void startJudge(const std::shared_ptr<Check>& check)
    {
        Judge* judge = judges->pick();
        if (!judge) {
            leaveUnjudged(check, "本轮没有判定页应答");
            return;
        }
        // Before the first profile the judge is picked blindly: the token goes along, and what
        // comes back is judged by the profile once that is there.
        const bool blind = !judges->profiled();
        const JudgeTier tier = blind ? JudgeTier::AddressOnly : judge->tier;
        std::string token = blind || tier != JudgeTier::AddressOnly ? freshToken() : std::string();
        auto transfer = judges->requestThrough(*judge, check->candidate, token);
        transfer->start(
            loop,
            [self = shared_from_this(), check, judge, tier, blind, token = std::move(token),
             roundThen = round](Transfer& t, CURLcode result) {
                self->judgeAnswered(check, t, token, *judge, tier, blind, roundThen, result);
            },
            check->priority);
    }

    void judgeAnswered(const std::shared_ptr<Check>& check, Transfer& transfer,
                       const std::string& token, Judge& judge, JudgeTier tier, bool blind,
                       std::uint64_t roundThen, CURLcode result)
    {
        CheckOutcome& outcome = check->outcome;
        outcome.candidate = check->candidate;
        outcome.readyToSendTime = transfer.elapsed(CURLINFO_PRETRANSFER_TIME_T);
        outcome.totalTime = transfer.elapsed(CURLINFO_TOTAL_TIME_T);
        if (transfer.timedOutByLoop(result)) {
            startOver(check);
            return;
        }
        Unjudged got{check, &judge, token, std::nullopt, {}, reachedProxy(transfer.easy(), result)};
        if (result != CURLE_OK)
            got.failure = transfer.failure(result);
        else if (const long status = transfer.responseCode(); status != 200)
            got.failure = "HTTP 状态 " + std::to_string(status);
        else if (got.answer = readJudgeAnswer(transfer.body()); !got.answer)
            got.failure = "应答不是判定页的";

        if (blind) {
            // Nothing through a judge is judged before the judge was asked directly.
            if (judges->profiled())
                judgeByProfile(got);
            else
                awaitingProfile.push_back(std::move(got));
            return;
        }
        if (roundThen != round) {
            // Sent under the judges of a round that has ended: judged by this one's.
            startOver(check);
            return;
        }
        if (got.answer) {
            std::string failure = judges->answerFailure(*got.answer, token, judge, tier);
            if (failure.empty()) {
                pass(check, *got.answer, judge, tier);
                return;
            }
            got.failure = std::move(failure);
        }
        failedThroughProxy(check, judge, got.reachedProxy, std::move(got.failure));
    }

    // Only a healthy judge's verdict fails a proxy that was reached: the judge is asked whether
    // it is still answering, and the check goes to another one when it is not.
    void failedThroughProxy(const std::shared_ptr<Check>& check, Judge& judge, bool reached,
                            std::string failure)
    {
        if (!reached) {
            check->outcome.unreached = true;
            fail(check, std::move(failure));
            return;
        }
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
        if (transfer.timedOutByLoop(result)) {
            startOver(check);
            return;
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
            // The target was asked directly for another round since: judged by that round.
            startOver(check);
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
    m_impl->awaitingProfile.clear();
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
    return m_impl->awaitingProfile.size();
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
