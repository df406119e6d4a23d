/*
 * Keeps the judges of a checker, learns what each can show, and hands out the best healthy one.
 * profile() asks them all without a candidate; its results, passed to use(), set each judge's
 * tier, route and expected shape. pick() then chooses by health and tier, requestThrough builds
 * the request through a candidate, and answerFailure holds the reply to what the profile showed.
 * probe() repeats the direct question for a judge's TargetHealth. The pool has to be owned by a
 * shared_ptr, since profile() and probe() call shared_from_this.
 */
#include "JudgePool.h"

#include "CheckRequests.h"

#include <optional>
#include <utility>

namespace tessivar::service {

namespace {

// Whether an answer looks like the judge's own. A proxy that answers itself, a captive page
// shaped like an echo, say, rarely matches a judge's format and its header lines both.
bool shapedLike(const JudgeAnswer& answer, const Judge& judge)
{
    // The second test holds when both sides agree: headers present and expected, or absent and not
    // expected.
    return answer.format == judge.format && answer.headers.empty() != judge.showsHeaders;
}

std::string judgeFailure(const Transfer& transfer, CURLcode result)
{
    return transfer.failure(result);
}

} // namespace

JudgePool::JudgePool(TransferLoop& loop, std::shared_ptr<const CheckSettings> settings,
                     FetchProxyInUse fetchRoute)
    : m_loop(loop), m_settings(std::move(settings)), m_fetchRoute(std::move(fetchRoute))
{
    const auto& urls = m_settings->judgeUrls;
    // pick() hands out pointers into m_judges, so the vector must not grow once the pool is in
    // use.
    m_judges.reserve(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        // Plain pointers go into the callbacks: the judges belong to the pool, so a shared_ptr to
        // it here would be a cycle, and shared_from_this cannot be used in a constructor.
        const CheckSettings* settingsSeen = m_settings.get();
        m_judges.push_back(Judge{
            .url = urls[i],
            .named = hostIsNamed(urls[i]),
            // Until the first profile, the first judge is used blindly.
            .health = TargetHealth(
                true, "检查目标 " + urls[i],
                [this, i](TargetHealth::ProbeEnded ended) { probe(i, std::move(ended)); },
                [settingsSeen] { return settingsSeen->monotonicNow(); }, m_settings->log),
        });
    }
}

std::shared_ptr<Transfer> JudgePool::requestWithout(const std::string& url, bool throughFetchProxy,
                                                    const std::string& token) const
{
    auto transfer = checkRequest(url, *m_settings, token);
    routeWithout(*transfer, throughFetchProxy, *m_settings);
    return transfer;
}

std::shared_ptr<Transfer> JudgePool::requestThrough(const Judge& judge, const Candidate& candidate,
                                                    const std::string& token) const
{
    auto transfer = checkRequest(judge.url, *m_settings, token);
    // A CONNECT proxy is asked to open a tunnel to the judge; an HTTP proxy gets the request.
    routeThrough(*transfer, candidate, judge.named, candidate.type == ProxyType::ConnectTunnel);
    return transfer;
}

// Calls done once, when every judge has answered or failed; with no judges, before returning.
void JudgePool::profile(std::function<void(std::vector<JudgeProfile>)> done)
{
    struct Gathering
    {
        std::vector<JudgeProfile> profiles;
        std::size_t pending = 0;
        std::function<void(std::vector<JudgeProfile>)> done;
    };
    if (m_judges.empty()) {
        done({});
        return;
    }
    auto gathering = std::make_shared<Gathering>();
    gathering->done = std::move(done);
    gathering->profiles.resize(m_judges.size());
    // The full count is set before the first request, so an early answer cannot bring it to zero
    // while others are still to be asked.
    gathering->pending = m_judges.size();
    const auto secret = m_settings->secret;
    auto self = shared_from_this();
    for (std::size_t i = 0; i < m_judges.size(); ++i) {
        const std::string& url = m_judges[i].url;
        // Set before asking, so a judge that fails is still named in its profile.
        gathering->profiles[i].url = url;
        reachTarget(
            m_loop, m_fetchRoute, url,
            [self, url](bool throughFetchProxy, const std::string& token) {
                return self->requestWithout(url, throughFetchProxy, token);
            },
            true, &judgeFailure,
            [gathering, i, secret](std::optional<JudgeAnswer> answer, std::string token,
                                   std::string failure, bool throughFetchProxy) {
                JudgeProfile& p = gathering->profiles[i];
                p.answered = answer.has_value();
                p.throughFetchProxy = throughFetchProxy;
                p.failure = std::move(failure);
                if (answer) {
                    p.ownAddress = answer->caller;
                    p.format = answer->format;
                    p.showsHeaders = !answer->headers.empty();
                    p.echoesHeaders = answer->carriesToken(token);
                    // A proof counts only along with the echoed token, and is checked against this
                    // request's token and the caller the judge named.
                    p.proves = p.echoesHeaders && secret &&
                               secret->verifies(answer->proof, token, answer->caller);
                }
                // Answers may come in any order, but each fills its own slot, so the list keeps
                // the order of judgeUrls that use() relies on.
                if (--gathering->pending == 0)
                    gathering->done(std::move(gathering->profiles));
            });
    }
}

void JudgePool::use(const std::vector<JudgeProfile>& profiles)
{
    m_profiled = true;
    // Profiles are matched to judges by position, not by URL; judges beyond the end of a shorter
    // list keep their earlier state.
    for (std::size_t i = 0; i < m_judges.size() && i < profiles.size(); ++i) {
        Judge& judge = m_judges[i];
        const JudgeProfile& p = profiles[i];
        judge.health.newRound(p.answered);
        judge.throughFetchProxy = p.throughFetchProxy;
        judge.ownAddress = p.ownAddress;
        judge.format = p.format;
        judge.showsHeaders = p.showsHeaders;
        // A judge that did not answer has neither flag set and lands in the lowest case,
        // AddressOnly.
        judge.tier = p.proves ? JudgeTier::Proves
                              : (p.echoesHeaders ? JudgeTier::Echoes : JudgeTier::AddressOnly);
    }
}

// Gives nullptr when there are no judges or, after a profile, when none is healthy.
Judge* JudgePool::pick()
{
    if (!m_profiled)
        return m_judges.empty() ? nullptr : &m_judges.front();
    // The best tier is sought among healthy judges only, so a weaker judge takes over when all the
    // stronger ones are down. The comparison needs JudgeTier's values ordered from weakest to
    // strongest.
    std::optional<JudgeTier> best;
    for (const Judge& judge : m_judges)
        if (judge.health.healthy() && (!best || judge.tier > *best))
            best = judge.tier;
    if (!best)
        return nullptr;
    // One round from where the last pick stopped shares the load within the tier. With healthy
    // tiers Proves, Echoes, Proves and m_turn at 0, successive picks give judges 0, 2, 0.
    for (std::size_t n = 0; n < m_judges.size(); ++n) {
        Judge& judge = m_judges[m_turn++ % m_judges.size()];
        if (judge.health.healthy() && judge.tier == *best)
            return &judge;
    }
    return nullptr;
}

// An empty text means the answer is accepted. The tier decides how much is demanded: shape for
// all, the token above AddressOnly, the proof for Proves alone.
std::string JudgePool::answerFailure(const JudgeAnswer& answer, const std::string& token,
                                     const Judge& judge, JudgeTier tier) const
{
    if (!shapedLike(answer, judge))
        return "应答的格式与判定页不符";
    if (tier != JudgeTier::AddressOnly && !answer.carriesToken(token))
        return "检查令牌没有返回";
    // The secret is used without a null test: Proves may be passed only when the settings hold
    // one, as profile() ensures before it sets `proves`.
    if (tier == JudgeTier::Proves &&
        !m_settings->secret->verifies(answer.proof, token, answer.caller))
        return "判定页的证明无法验证";
    return {};
}

// The judge is asked as it answered the profile, with a token when its tier rests on one: a
// judge that stopped echoing or proving is no longer the judge the round relied on.
void JudgePool::probe(std::size_t index, TargetHealth::ProbeEnded ended)
{
    const Judge& judge = m_judges[index];
    // Copied, as use() may change the judge's tier before the answer comes; the answer has to be
    // held to the tier that decided whether a token was sent.
    const JudgeTier tier = judge.tier;
    const std::string url = judge.url;
    auto self = shared_from_this();
    // askTarget, not reachTarget: the probe keeps to the route the profile found and does not fall
    // back to the other.
    askTarget(
        m_loop,
        [self, url](bool throughFetchProxy, const std::string& token) {
            return self->requestWithout(url, throughFetchProxy, token);
        },
        tier != JudgeTier::AddressOnly, judge.throughFetchProxy, &judgeFailure,
        [self, index, tier, ended = std::move(ended)](
            std::optional<JudgeAnswer> answer, std::string token, std::string failure, bool) {
            const Judge& judge = self->m_judges[index];
            const auto& secret = self->m_settings->secret;
            bool healthy = answer.has_value() && shapedLike(*answer, judge);
            if (healthy && tier != JudgeTier::AddressOnly)
                healthy = answer->carriesToken(token);
            if (healthy && tier == JudgeTier::Proves)
                healthy = secret && secret->verifies(answer->proof, token, answer->caller);
            // failure is empty when an answer did arrive, so one refused by the tests above needs
            // a text of its own.
            ended(healthy, failure.empty() ? "令牌或证明没有返回" : failure);
        });
}

void JudgePool::letGo()
{
    for (Judge& judge : m_judges)
        judge.health.letGo();
}

} // namespace tessivar::service
