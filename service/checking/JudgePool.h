#pragma once

#include "CheckSettings.h"
#include "FetchProxy.h"
#include "JudgeAnswer.h"
#include "ProxyTypes.h"
#include "TargetHealth.h"
#include "TargetProfile.h"
#include "Transfer.h"
#include "TransferLoop.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The judges, as the checks of a round use them. Each is asked directly once per round (its
// profile says how far its answers can be trusted and what they look like), kept or dropped by
// health probes, and picked in turn for checks, best tier first. What a judge's answer through
// a candidate must show to count depends on what the judge showed directly, so it is decided
// here too, as is every option of a check's request to a judge.
namespace tessivar::service {

// How much a judge's answer can be trusted, best last: the tiers checks are spread within.
enum class JudgeTier
{
    AddressOnly,
    Echoes,
    Proves
};

// A judge as this round uses it.
struct Judge
{
    std::string url;
    bool named = true;
    JudgeTier tier = JudgeTier::AddressOnly;
    // The shape of its own answer: one of another shape came from someone else.
    JudgeFormat format = JudgeFormat::Echo;
    bool showsHeaders = false;
    std::string ownAddress{};
    // Asked through the fetch proxy, as only that way it answered the profile.
    bool throughFetchProxy = false;
    TargetHealth health;
};

class JudgePool final : public std::enable_shared_from_this<JudgePool>
{
public:
    JudgePool(TransferLoop& loop, std::shared_ptr<const CheckSettings> settings,
              FetchProxyInUse fetchRoute);
    JudgePool(const JudgePool&) = delete;
    JudgePool& operator=(const JudgePool&) = delete;

    // Asks every judge directly (through the fetch proxy when only that way it answers); done
    // gets one profile per judge, in order.
    void profile(std::function<void(std::vector<JudgeProfile>)> done);
    // Uses the round's profiles from now on: every judge that answered is healthy again.
    void use(const std::vector<JudgeProfile>& profiles);
    // Whether a profile has been used yet.
    bool profiled() const { return m_profiled; }

    // The next judge of the best tier among the healthy ones; nothing when none is left. Before
    // the first profile, the first judge, blindly.
    Judge* pick();

    // A check's request of judge through candidate, with the token header when token is set.
    std::shared_ptr<Transfer> requestThrough(const Judge& judge, const Candidate& candidate,
                                             const std::string& token) const;
    // Why a judge's answer through a candidate does not count; empty when it does.
    std::string answerFailure(const JudgeAnswer& answer, const std::string& token,
                              const Judge& judge, JudgeTier tier) const;

    // Forgets the checks waiting for health probes (they hold the checker).
    void letGo();

private:
    std::shared_ptr<Transfer> requestWithout(const std::string& url, bool throughFetchProxy,
                                             const std::string& token) const;
    void probe(std::size_t index, TargetHealth::ProbeEnded ended);

    TransferLoop& m_loop;
    std::shared_ptr<const CheckSettings> m_settings;
    FetchProxyInUse m_fetchRoute;
    std::vector<Judge> m_judges; // never resized: probes hold on to their judge
    bool m_profiled = false;
    std::size_t m_turn = 0;
};

} // namespace tessivar::service
