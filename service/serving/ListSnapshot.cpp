/*
 * Turns one round's working proxies and service status into sorted lists with ready-made text,
 * then answers queries from them. The constructor does the costly work: it groups proxies by
 * country and type, sorts them, drops duplicate https endpoints, builds the bodies and prepares
 * the explanatory texts. Lookups afterwards only read those members. A query flows from
 * parseListQuery to answer, which returns a prebuilt body, a filtered one, or an explanation when
 * the list is empty. That explanation depends on emptyReasonOf, whose tests must agree with the
 * conditions under which the constructor fills each text.
 */
#include "ListSnapshot.h"

#include "AsciiText.h"
#include "ServiceLimits.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <set>
#include <tuple>

namespace tessivar::service {

namespace {

// The enumerator's value is the position of a type's list within a country's lists, so filling,
// sorting and lookup must all go through this index.
std::size_t typeIndex(ProxyType type)
{
    return static_cast<std::size_t>(type);
}

// The entries must already be in their final order: this keeps that order and takes the first ones
// that pass. The limit counts lines that passed the anonymity filter, not entries looked at, so
// with limit 2 and entries failing, passing, passing, both passing ones are listed.
std::string buildBody(std::string_view country, ProxyType type,
                      const std::vector<ListEntry>& entries, TimePoint generatedAt,
                      std::optional<Anonymity> atLeast, std::size_t limit)
{
    std::string lines;
    std::size_t count = 0;
    for (const auto& e : entries) {
        if (count >= limit)
            break;
        if (atLeast && !meetsAnonymity(e.anonymity, *atLeast))
            continue;
        lines += e.endpoint;
        lines += '\n';
        ++count;
    }
    // The comment line states how many lines follow, which is known only after filtering, so it is
    // put in front last. When nothing passes, the result is this line alone with count=0.
    return listCommentLine(country, type, count, generatedAt) + lines;
}

std::string hostOf(std::string_view url)
{
    const std::size_t scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    // Path, query and fragment go first, so an @ or a colon inside them is not taken for the end
    // of user info or the start of a port.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    // A bracketed IPv6 host contains colons itself, so it is cut after its closing bracket instead
    // of at the first colon.
    if (rest.starts_with("["))
        return std::string(rest.substr(0, rest.find(']') + 1));
    return std::string(rest.substr(0, rest.find(':')));
}

// Line 2 while the sources are fetched: the place asked now, the first one under way.
std::string fetchingText(const std::map<std::int64_t, SourcePlaces>& all)
{
    // The map is ordered by source id, so the lowest id with a place under way is named. The
    // bounds test guards the index into urls; with no usable place the text simply names no host.
    for (const auto& [id, places] : all)
        if (places.trying && *places.trying < places.urls.size())
            return "正在获取代理来源（" + hostOf(places.urls[*places.trying]) + "），请稍后再试";
    return "正在获取代理来源，请稍后再试";
}

// The first place that failed among the sources `which` picks: the text naming it (the host and
// its error, or the fetch proxy alone when that could not be reached), and its source.
struct FirstFailure
{
    std::string shown;
    bool proxyToBlame = false;
    // Points into the map that was searched, so it is valid only while that map stays alive and
    // unchanged.
    const SourcePlaces* places = nullptr;
};

// Sources are tried in id order and their places in list order. A picked source without an error
// text is passed over, so the result is empty only when no picked source has one.
template <typename Which>
std::optional<FirstFailure> firstFailure(const std::map<std::int64_t, SourcePlaces>& all,
                                         Which which)
{
    for (const auto& [id, places] : all) {
        if (!which(places))
            continue;
        const auto failed = std::find_if(places.errors.begin(), places.errors.end(),
                                         [](const std::string& e) { return !e.empty(); });
        if (failed == places.errors.end())
            continue;
        // errors runs parallel to urls: the position of the first non-empty error is also the
        // position of the address that produced it.
        const auto place = static_cast<std::size_t>(failed - places.errors.begin());
        // When the fetch proxy cannot be reached, the source's host is not to blame.
        const bool proxyToBlame = failed->starts_with(texts::ProxyUnreachable);
        return FirstFailure{proxyToBlame ? *failed : hostOf(places.urls.at(place)) + "：" + *failed,
                            proxyToBlame, &places};
    }
    return std::nullopt;
}

// The next attempt of any source `which` picks, and what the person can do about the failure.
template <typename Which>
std::string nextAttemptAndAdvice(const std::map<std::int64_t, SourcePlaces>& all, Which which,
                                 bool proxyToBlame)
{
    // Takes the earliest attempt among the picked sources: with attempts due at 10:05 and 10:02 it
    // shows 10:02. Without a planned attempt that part is left out and only the advice follows.
    std::string text;
    std::optional<TimePoint> next;
    for (const auto& [id, places] : all)
        if (which(places) && places.nextAttempt && (!next || *places.nextAttempt < *next))
            next = places.nextAttempt;
    if (next)
        text += "，下次尝试 " + shownClock(*next);
    if (proxyToBlame)
        return text + "。请检查代理地址（--fetch-proxy、service.conf 中的 fetch-proxy，或 "
                      "https_proxy 等环境变量）是否正确、代理是否在运行；状态页显示正在使用的代理";
    return text + "。如果你的网络需要代理才能访问这些地址，请设置 https_proxy 环境变量，或在 "
                  "service.conf 中写 fetch-proxy = 代理地址";
}

// Line 2 when every source failed: the first failing place and its error, whether another try is
// under way, the next attempt, and what the person can do about it.
std::string unreachableText(const std::map<std::int64_t, SourcePlaces>& all)
{
    const auto every = [](const SourcePlaces&) { return true; };
    std::string reason = "无法获取代理来源";
    const auto failure = firstFailure(all, every);
    if (failure) {
        reason += "（" + failure->shown + "）";
        // Only while a place of this try has still to answer.
        if (failure->places->trying)
            reason += *failure->places->trying > 0 ? "，已改用备用地址重试" : "，正在重试";
    }
    return reason + nextAttemptAndAdvice(all, every, failure && failure->proxyToBlame);
}

bool neverRead(const SourcePlaces& places)
{
    return !places.everRead;
}

// Line 2 when the country has no candidate and some sources were never read: it may be in them.
std::string unreadText(const std::map<std::int64_t, SourcePlaces>& all)
{
    // The same predicate drives the count, the example failure and the next attempt, so all three
    // speak of the same sources.
    const auto unread = static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const auto& e) { return neverRead(e.second); }));
    std::string reason = "有 " + std::to_string(unread) + " 个代理来源一直无法读取";
    const auto failure = firstFailure(all, neverRead);
    if (failure)
        reason += "（如 " + failure->shown + "）";
    reason += "，这个国家的候选代理可能就在其中";
    return reason + nextAttemptAndAdvice(all, neverRead, failure && failure->proxyToBlame);
}

// After none-found, when most of the country's checks never reached the proxy: most likely the
// network refuses direct connections, and no other list would fare better. Checks always go
// straight to the proxy, never through the fetch proxy.
std::string unreachedText(const RoundChecks& checks)
{
    return "。本轮检查的 " + std::to_string(checks.ended) + " 个中有 " +
           std::to_string(checks.unreached) +
           " 个连不上（连接被拒绝或超时）：很可能是所在网络不允许直接连接这些代理（例如只能经"
           "公司的代理上网；检查总是直接连接代理，不经 fetch-proxy），换用别的代理列表也无济于事";
}

// Line 2 of type=https when no HTTPS check can run.
std::string noHttpsText(const ServiceStatus& status)
{
    // The order of these tests matters: judges is dereferenced only once it is known to hold a
    // value. Past this line the TLS target was checked, so a caller that found noHttpsCheck true
    // is left with the case where it did not answer, which tlsFailure explains.
    if (status.tlsCheckOff || !status.judges || !status.judges->tlsChecked)
        return "HTTPS 检查已关闭（--check-tls-url none），没有代理能被验证为 https 代理";
    return "TLS 检查目标本轮未通过直接访问（" + status.judges->tlsFailure +
           "），无法验证哪些代理能用作 https 代理。请用 --check-tls-url 指定一个能访问的 HTTPS "
           "目标";
}

// Line 2 when no check target can be used: why the first one cannot, and what to do.
std::string cannotCheckText(const TargetProfile& profile)
{
    std::string reason = profile.fetchProxyTried
                             ? "有这个国家的候选代理，但没有检查目标能直接或经获取代理访问"
                             : "有这个国家的候选代理，但没有检查目标能直接访问";
    // The profile may hold no target at all, and noCheckTargetUsable is true then too, so front()
    // needs this guard.
    if (!profile.judges.empty())
        reason += "（" + hostOf(profile.judges.front().url) + "：" +
                  profile.judges.front().failure + "）";
    reason += "，无法检查它们是否可用。请用 --check-url 指定一个能访问的检查目标";
    if (!profile.fetchProxyTried)
        reason += "；如果你的网络需要代理，请设置 https_proxy 环境变量，或在 service.conf 中写 "
                  "fetch-proxy = 代理地址，检查目标会经它访问";
    return reason;
}

} // namespace

// Without a profile the answer is false, because nothing is known about the targets yet. A profile
// with an empty target list gives true, since none_of holds for an empty range.
bool noCheckTargetUsable(const std::optional<TargetProfile>& judges)
{
    return judges && std::none_of(judges->judges.begin(), judges->judges.end(),
                                  [](const JudgeProfile& j) { return j.answered; });
}

// Before a profile exists, only the switched-off setting counts as no HTTPS check; a missing
// profile alone does not.
bool noHttpsCheck(const ServiceStatus& status)
{
    return status.tlsCheckOff ||
           (status.judges && (!status.judges->tlsChecked || !status.judges->tlsAnswered));
}

// One successful read is enough for Read, even while other sources are pending. Two sources that
// both ended in failure give Unreachable; if one of them has not ended, the state is Fetching. No
// sources at all counts as Read, so that nobody is told to wait for a fetch.
SourcesState sourcesStateOf(const std::map<std::int64_t, SourcePlaces>& places)
{
    bool anyRead = false, allFailed = !places.empty();
    for (const auto& [id, p] : places) {
        anyRead = anyRead || (p.ended && !p.failed);
        allFailed = allFailed && p.ended && p.failed;
    }
    if (anyRead || places.empty())
        return SourcesState::Read;
    return allFailed ? SourcesState::Unreachable : SourcesState::Fetching;
}

// The order of the tests is the order of precedence: the first obstacle that applies is reported,
// from no possible check, through the sources and the country's candidates, to the checks
// themselves.
EmptyReason emptyReasonOf(const ServiceStatus& status, std::string_view country, ProxyType type)
{
    // No check this round can list one, whatever the sources hold.
    if (type == ProxyType::ConnectTunnel && noHttpsCheck(status))
        return EmptyReason::CannotCheckHttps;
    const bool checking = status.checking.contains(country);
    switch (sourcesStateOf(status.places)) {
    case SourcesState::Fetching:
        return EmptyReason::Fetching;
    case SourcesState::Unreachable:
        // Candidates kept from earlier fetches may still be under way.
        return checking ? EmptyReason::Checking : EmptyReason::SourcesUnreachable;
    case SourcesState::Read:
        break;
    }
    const auto progress = status.countries.find(country);
    // This branch returns on each of its paths, which is what allows progress to be dereferenced
    // further down.
    if (progress == status.countries.end() || progress->second.candidates == 0) {
        // The country's candidates may be in a list that could not be read yet.
        const auto unread = [](const auto& e) { return !e.second.everRead; };
        if (std::none_of(status.places.begin(), status.places.end(), unread))
            return EmptyReason::NoCandidates;
        // An unread source that is being asked right now may still bring candidates, so the answer
        // is to wait. If the unread ones are all idle, they are reported as unreachable, even
        // though the overall state is Read.
        const bool onItsWay =
            std::any_of(status.places.begin(), status.places.end(),
                        [&](const auto& e) { return unread(e) && e.second.trying.has_value(); });
        return onItsWay ? EmptyReason::Fetching : EmptyReason::SourcesUnreachable;
    }
    // Tested before the pending checks: with no usable target, unchecked candidates would
    // otherwise be announced as being checked.
    if (noCheckTargetUsable(status.judges))
        return EmptyReason::CannotCheck;
    // Candidates still due this round wait for their turn in its checks.
    if (checking || progress->second.unchecked > 0)
        return EmptyReason::Checking;
    return EmptyReason::NoneFound;
}

// These words go into the note= field of an empty answer, so changing one changes what clients
// receive.
std::string_view emptyReasonWord(EmptyReason reason)
{
    switch (reason) {
    case EmptyReason::CannotCheckHttps:
        return "cannot-check-https";
    case EmptyReason::Fetching:
        return "fetching";
    case EmptyReason::SourcesUnreachable:
        return "sources-unreachable";
    case EmptyReason::NoCandidates:
        return "no-candidates";
    case EmptyReason::CannotCheck:
        return "cannot-check";
    case EmptyReason::Checking:
        return "checking";
    case EmptyReason::NoneFound:
        return "none-found";
    }
    return "none-found";
}

// These two reasons describe work still under way; the others describe an outcome or an obstacle.
bool mayChangeSoon(EmptyReason reason)
{
    return reason == EmptyReason::Fetching || reason == EmptyReason::Checking;
}

// The result is exactly one line ending in a newline. emptyAnswer removes that newline to append
// its note, and body uses it to find where the entries start.
std::string listCommentLine(std::string_view country, ProxyType type, std::size_t count,
                            TimePoint generatedAt)
{
    std::string line = "# country=";
    line += country;
    line += " type=";
    line += proxyTypeName(type);
    line += " count=" + std::to_string(count) + " generated=" + isoTime(generatedAt);
    line += '\n';
    return line;
}

// Returns the query, or the text of the first fault in argument order. A missing country is
// reported last, after the given arguments were found valid; a missing type, anonymity or limit
// leaves the default of ListQuery. A repeated argument is refused, so neither value silently wins.
std::variant<ListQuery, std::string>
parseListQuery(const std::vector<std::pair<std::string, std::string>>& arguments)
{
    ListQuery query;
    bool haveCountry = false, haveType = false, haveAnonymity = false;
    for (const auto& [name, value] : arguments) {
        if (name == "country") {
            if (haveCountry)
                return std::string("country given more than once");
            if (value.size() != 2 || !asciiAlpha(value[0]) || !asciiAlpha(value[1]))
                return std::string("country must be two letters");
            // Upper case makes de and DE the same query, since the later lookup compares the code
            // exactly.
            query.country = {asciiUpper(value[0]), asciiUpper(value[1])};
            haveCountry = true;
        } else if (name == "type") {
            if (haveType)
                return std::string("type given more than once");
            const auto type = parseProxyType(value);
            if (!type)
                return std::string("type must be http, https, socks4 or socks5");
            query.type = *type;
            haveType = true;
        } else if (name == "anonymity") {
            if (haveAnonymity)
                return std::string("anonymity given more than once");
            if (value == "elite")
                query.atLeast = Anonymity::Elite;
            else if (value == "anonymous")
                query.atLeast = Anonymity::Anonymous;
            else
                return std::string("anonymity must be elite or anonymous");
            haveAnonymity = true;
        } else if (name == "limit") {
            if (query.limit)
                return std::string("limit given more than once");
            std::size_t n = 0;
            const auto* end = value.data() + value.size();
            // from_chars accepts neither a sign nor leading spaces for an unsigned number and
            // stops at the first other character. So 12x leaves ptr short of the end, an
            // overflowing number sets ec, and 0 fails the range test.
            const auto [ptr, ec] = std::from_chars(value.data(), end, n);
            if (value.empty() || ec != std::errc{} || ptr != end || n < 1 ||
                n > limits::MaxQueryLimit)
                return "limit must be a whole number from 1 to " +
                       std::to_string(limits::MaxQueryLimit);
            query.limit = n;
        }
        // Other arguments (a cache buster, say) do not change the list.
    }
    if (!haveCountry)
        return std::string("country is missing");
    return query;
}

// Everything answers need is computed here once. The status has been moved into m_status, so the
// body must read the member and not the parameter.
ListSnapshot::ListSnapshot(const std::vector<WorkingProxy>& working, TimePoint generatedAt,
                           ServiceStatus status)
    : m_generatedAt(generatedAt), m_status(std::move(status))
{
    for (const auto& p : working) {
        // This creates the country's lists even if the proxy ends up in none of them; find treats
        // such an empty list as absent.
        auto& lists = m_countries[p.country];
        // One proxy can yield two entries: an http one that passed TLS and was not forged appears
        // under both https and http. The https entry is marked Elite whatever the proxy's own
        // anonymity, so an anonymity filter keeps it.
        ListEntry entry{p.candidate.address + ':' + std::to_string(p.candidate.port), p.anonymity,
                        p.totalTime, p.verified};
        // An HTTP proxy that tunnelled a verified TLS connection serves HTTPS as well; one whose
        // plain answers were made up serves HTTPS alone.
        if (p.candidate.type == ProxyType::Http && p.tls == TlsResult::Passed)
            lists[typeIndex(ProxyType::ConnectTunnel)].entries.push_back(
                ListEntry{entry.endpoint, Anonymity::Elite, entry.totalTime, entry.verified});
        // This comes last because it moves the entry away, while the https entry above copies its
        // endpoint.
        if (!p.plainForged)
            lists[typeIndex(p.candidate.type)].entries.push_back(std::move(entry));
    }
    for (auto& [country, lists] : m_countries)
        for (ProxyType type : AllProxyTypes) {
            auto& list = lists[typeIndex(type)];
            // Verified first, then fastest first; equal times in a fixed order so answers do not
            // flicker.
            std::sort(list.entries.begin(), list.entries.end(),
                      [](const ListEntry& a, const ListEntry& b) {
                          // The flags are negated because false sorts before true. A verified
                          // proxy taking 900 ms thus precedes an unverified one taking 100 ms.
                          const bool unverifiedA = !a.verified, unverifiedB = !b.verified;
                          return std::tie(unverifiedA, a.totalTime, a.endpoint) <
                                 std::tie(unverifiedB, b.totalTime, b.endpoint);
                      });
            // Runs after sorting, so the copy that stays is the better one: of a verified entry at
            // 300 ms and an unverified one at 200 ms for the same endpoint, the verified one is
            // kept.
            if (type == ProxyType::ConnectTunnel) {
                // One endpoint once: a CONNECT candidate may also have been found as http.
                std::vector<ListEntry> unique;
                std::set<std::string, std::less<>> seen;
                // The set stores its own copy of the endpoint before the entry is moved out.
                for (auto& e : list.entries)
                    if (seen.insert(e.endpoint).second)
                        unique.push_back(std::move(e));
                list.entries = std::move(unique);
            }
            // Counted after duplicates are gone, per list: an endpoint listed under both http and
            // https adds two.
            m_entryCount += list.entries.size();
            for (const auto& e : list.entries)
                list.verified += e.verified ? 1 : 0;
            m_verifiedCount += list.verified;
            // The body must be built after sorting and removal of duplicates, because unfiltered
            // answers return it as it is. The list's own size as limit cuts nothing.
            list.body = buildBody(country, type, list.entries, m_generatedAt, std::nullopt,
                                  list.entries.size());
        }
    m_sources = sourcesStateOf(m_status.places);
    // Built whatever the state, because emptyReasonOf can report Fetching for a country even when
    // the sources as a whole count as read.
    m_fetchingText = fetchingText(m_status.places);
    // At most one of these two texts is filled, and emptyAnswer picks between them by the same
    // m_sources.
    if (m_sources == SourcesState::Unreachable)
        m_unreachableText = unreachableText(m_status.places);
    else if (std::any_of(m_status.places.begin(), m_status.places.end(),
                         [](const auto& e) { return !e.second.everRead; }))
        m_unreadText = unreadText(m_status.places);
    if (noHttpsCheck(m_status))
        m_noHttpsText = noHttpsText(m_status);
    if (noCheckTargetUsable(m_status.judges))
        m_cannotCheckText = cannotCheckText(*m_status.judges);
}

// Returns null both for an unknown country and for a list without entries, so callers have a
// single empty case. The pointer refers into this snapshot and lives no longer than it.
const TypeList* ListSnapshot::find(std::string_view country, ProxyType type) const
{
    const auto it = m_countries.find(country);
    if (it == m_countries.end())
        return nullptr;
    const TypeList& list = it->second[typeIndex(type)];
    return list.entries.empty() ? nullptr : &list;
}

EmptyReason ListSnapshot::emptyReason(std::string_view country, ProxyType type) const
{
    return emptyReasonOf(m_status, country, type);
}

// Builds two comment lines: the usual one with count=0 and a note= word for programs, then a
// sentence for people.
std::string ListSnapshot::emptyAnswer(std::string_view country, ProxyType type) const
{
    const EmptyReason reason = emptyReason(country, type);
    std::string text = listCommentLine(country, type, 0, m_generatedAt);
    text.pop_back();
    text += " note=";
    text += emptyReasonWord(reason);
    text += "\n# ";
    switch (reason) {
    case EmptyReason::CannotCheckHttps:
        text += m_noHttpsText;
        break;
    case EmptyReason::Fetching:
        text += m_fetchingText;
        break;
    case EmptyReason::SourcesUnreachable:
        text += m_sources == SourcesState::Unreachable ? m_unreachableText : m_unreadText;
        break;
    case EmptyReason::NoCandidates:
        text += "代理来源中没有这个国家的候选代理";
        break;
    case EmptyReason::CannotCheck:
        text += m_cannotCheckText;
        break;
    case EmptyReason::Checking:
        text += "这个国家的代理还在检查中，请稍后再试";
        break;
    case EmptyReason::NoneFound:
        text += "这个国家的候选代理都已检查，目前没有可用的";
        if (const auto checks = m_status.roundChecks.find(country);
            checks != m_status.roundChecks.end()) {
            // Compares by multiplying instead of dividing, so ended may be 0: then 0 > 0 is false
            // and no hint appears. With 8 of 10 unreached, 800 is compared with 10 times the
            // limit. The network hint takes precedence, and the unjudged count is mentioned only
            // without it.
            if (checks->second.unreached * 100 >
                checks->second.ended * limits::UnreachedShareForNetworkHint)
                text += unreachedText(checks->second);
            else if (checks->second.unjudged > 0)
                text += "。其中 " + std::to_string(checks->second.unjudged) +
                        " 个本轮无法判定（没有检查目标经它们应答），下次刷新时再检查";
        }
        break;
    }
    text += "\n";
    return text;
}

// An empty list gets an explanation, a plain query the prebuilt body, and a filtered or limited
// one a body built on the spot. If the filter removes all entries of a non-empty list, the answer
// is a bare count=0 line without a note.
std::string ListSnapshot::answer(const ListQuery& query) const
{
    const TypeList* list = find(query.country, query.type);
    if (!list)
        return emptyAnswer(query.country, query.type);
    if (!query.atLeast && !query.limit)
        return list->body;
    return buildBody(query.country, query.type, list->entries, m_generatedAt, query.atLeast,
                     query.limit.value_or(list->entries.size()));
}

// Gives the number answer would state in count=, without building text. With 10 entries of which 4
// meet the level, limit 3 gives 3 and limit 6 gives 4.
std::size_t ListSnapshot::count(const ListQuery& query) const
{
    const TypeList* list = find(query.country, query.type);
    if (!list)
        return 0;
    std::size_t n = list->entries.size();
    if (query.atLeast)
        n = static_cast<std::size_t>(
            std::count_if(list->entries.begin(), list->entries.end(), [&](const ListEntry& e) {
                return meetsAnonymity(e.anonymity, *query.atLeast);
            }));
    return std::min(n, query.limit.value_or(n));
}

// The form ListFileWriter writes to disk: the prebuilt body with a line giving the verified count
// after the first line. The writer's digest skips only the first line, so a changed verified count
// rewrites the file even if the endpoints stayed the same.
std::string ListSnapshot::body(std::string_view country, ProxyType type) const
{
    const TypeList* list = find(country, type);
    if (!list)
        return emptyAnswer(country, type);
    const std::size_t lineEnd = list->body.find('\n') + 1;
    std::string text;
    // The added line takes 12 characters besides its number, so 24 leaves room for 12 digits
    // without growing the buffer again.
    text.reserve(list->body.size() + 24);
    text.append(list->body, 0, lineEnd);
    text += "# verified=" + std::to_string(list->verified) + "\n";
    text.append(list->body, lineEnd);
    return text;
}

} // namespace tessivar::service
