#pragma once

#include "Clock.h"
#include "DatabaseStatus.h"
#include "FetchProxy.h"
#include "GatewayExits.h"
#include "ProxyTypes.h"
#include "Store.h"
#include "TargetProfile.h"
#include "TimeText.h"

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The lists as the front end serves them: built from the store's working proxies in one go and
// never changed after, so any number of threads read one while the engine builds the next. The
// unfiltered answer of every country and type is prebuilt; serving it is a lookup.
namespace tessivar::service {

// GET /proxy_list.txt?country=XX[&type=..][&anonymity=..][&limit=N]
struct ListQuery
{
    std::string country; // two upper-case letters
    ProxyType type = ProxyType::Http;
    std::optional<Anonymity> atLeast;
    std::optional<std::size_t> limit;
};

// The query's arguments as received (decoded). Returns the query or a one-line reason.
std::variant<ListQuery, std::string>
parseListQuery(const std::vector<std::pair<std::string, std::string>>& arguments);

struct ListEntry
{
    std::string endpoint; // ip:port
    Anonymity anonymity = Anonymity::Elite;
    std::chrono::milliseconds totalTime{0};
    bool verified = false; // its country comes from a proven exit address
};

struct TypeList
{
    std::vector<ListEntry> entries; // verified ones first, each part fastest first
    std::string body;               // comment line and every entry
    std::size_t verified = 0;       // entries whose exit address was proven
};

// One source's places as the engine saw them last: the store keeps only the source's own state.
struct SourcePlaces
{
    std::vector<std::string> urls;        // the source's url first, then its alternatives
    std::vector<std::string> errors;      // per place: its last error; empty when it answered
    std::optional<std::size_t> answered;  // the place that answered last
    std::optional<TimePoint> nextAttempt; // after a failed fetch: when it is tried again
    std::optional<std::size_t> trying;    // the place a fetch under way asks now
    bool ended = false;    // a fetch of the source ended, in this run or stored by an earlier one
    bool failed = false;   // the last one that ended failed at every place
    bool everRead = false; // some fetch answered, in this run or stored by an earlier one
};

// Where the sources stand, for every answer without entries.
enum class SourcesState
{
    Fetching,    // no source's fetch has ended, or none answered and some are still on their way
    Unreachable, // the last fetch of every source failed at every place
    Read         // some source answered (or there is none to fetch)
};
SourcesState sourcesStateOf(const std::map<std::int64_t, SourcePlaces>& places);

// How one country's checks of a round ended that found nothing.
struct RoundChecks
{
    std::size_t ended = 0;
    std::size_t unreached = 0; // failed before a byte came from the proxy
    std::size_t unjudged = 0;  // nothing could judge it; put off to the next refresh

    friend bool operator==(const RoundChecks&, const RoundChecks&) = default;
};

// Figures the status page shows besides the lists.
struct ServiceStatus
{
    std::string version;
    std::vector<SourceRecord> sources;
    std::map<std::int64_t, SourcePlaces> places; // by source id
    DatabaseStatus database;
    FetchProxyInUse fetchProxy;
    std::size_t candidates = 0;
    std::size_t everChecked = 0;
    std::size_t due = 0;
    std::size_t inFlight = 0;
    std::size_t checkedThisRound = 0;
    std::size_t roundTotal = 0;
    std::optional<TimePoint> roundStarted;
    std::optional<TimePoint> nextRound;
    // Why the state cannot be written now (empty when it can); the lists are served from memory.
    std::string storeProblem;
    // Why the list files cannot be written now (empty when they can); those written before stay.
    std::string listsProblem;
    // This round's judges as their profile found them; empty before the first.
    std::optional<TargetProfile> judges;
    std::size_t tlsTampered = 0;
    // Each country's candidates and how many are still to be checked this round; a country not
    // in here has none.
    std::map<std::string, CountryProgress, std::less<>> countries;
    // Countries whose checks are queued or running now.
    std::set<std::string, std::less<>> checking;
    // --check-tls-url none: no proxy can ever be listed as https.
    bool tlsCheckOff = false;
    // Each country's checks in this round, or in the last one while this one has none of it.
    std::map<std::string, RoundChecks, std::less<>> roundChecks;
    // The gateway's figures as the snapshot was built; nothing when it does not run.
    std::optional<GatewayStatus> gateway;
};

// Why an answer has no entries: exactly one, the first that holds in this order.
enum class EmptyReason
{
    CannotCheckHttps, // type=https while no HTTPS check can run: the TLS target is off or unusable
    Fetching,         // the sources are still being fetched
    SourcesUnreachable, // every source failed, or the country has no candidate and some source
                        // was never read
    NoCandidates,       // every source was read; none of their candidates is in the country
    CannotCheck,        // candidates exist, but no check target can be used
    Checking,           // the country's checks are queued or running
    NoneFound           // every candidate was checked in this round and none works
};
EmptyReason emptyReasonOf(const ServiceStatus& status, std::string_view country,
                          ProxyType type = ProxyType::Http);
// The word of line 1's note.
std::string_view emptyReasonWord(EmptyReason reason);
// Whether no check target answered this round's profile (false before the first).
bool noCheckTargetUsable(const std::optional<TargetProfile>& judges);
// Whether no proxy can be verified as https now: the check is off, or its target failed this
// round's profile.
bool noHttpsCheck(const ServiceStatus& status);
// Whether a held request should go on waiting: the reason may change soon.
bool mayChangeSoon(EmptyReason reason);

class ListSnapshot final
{
public:
    ListSnapshot(const std::vector<WorkingProxy>& working, TimePoint generatedAt,
                 ServiceStatus status);

    TimePoint generatedAt() const { return m_generatedAt; }
    // Nothing when the country has no fresh entry of that type.
    const TypeList* find(std::string_view country, ProxyType type) const;
    // How many entries the answer to the query holds.
    std::size_t count(const ListQuery& query) const;
    // The answer's body; the prebuilt one when no filter applies. An answer without entries says
    // why (see emptyAnswer).
    std::string answer(const ListQuery& query) const;
    // What a list file holds: the unfiltered answer, and after its comment line a second one,
    // `# verified=N`, when it has entries. Readers take entries only from lines that begin with
    // a digit, so the count costs them nothing; answers stay without it.
    std::string body(std::string_view country, ProxyType type) const;
    // Line 1 with ` note=WORD` (emptyReasonWord), then `# ` and the same reason for a person.
    std::string emptyAnswer(std::string_view country, ProxyType type) const;
    // Why the country's answer of that type has no entries (when it has none).
    EmptyReason emptyReason(std::string_view country, ProxyType type = ProxyType::Http) const;
    std::size_t entryCount() const { return m_entryCount; }
    // Entries whose exit address was proven.
    std::size_t verifiedCount() const { return m_verifiedCount; }

    // Countries with at least one entry, in code order, with their lists by type.
    const std::map<std::string, std::array<TypeList, 4>, std::less<>>& countries() const
    {
        return m_countries;
    }
    const ServiceStatus& status() const { return m_status; }

private:
    TimePoint m_generatedAt;
    std::map<std::string, std::array<TypeList, 4>, std::less<>> m_countries;
    std::size_t m_entryCount = 0;
    std::size_t m_verifiedCount = 0;
    ServiceStatus m_status;
    SourcesState m_sources = SourcesState::Read;
    std::string m_fetchingText;    // line 2 while fetching
    std::string m_unreachableText; // line 2 when every source failed
    std::string m_unreadText;      // line 2 when the sources never read may hold the country
    std::string m_noHttpsText;     // line 2 when no HTTPS check can run
    std::string m_cannotCheckText; // line 2 when no check target can be used
};

// Line 1 of every answer: `# country=DE type=http count=12 generated=2026-12-16T03:40:00Z`.
std::string listCommentLine(std::string_view country, ProxyType type, std::size_t count,
                            TimePoint generatedAt);

} // namespace tessivar::service
