/*
 * Turns working proxies into sorted lists per country and type, and answers queries from them. The
 * constructor groups, orders, deduplicates, counts and renders the lists, then derives the
 * unreachable reason and the status pages from the filled object. Later lookups go through find(),
 * which treats a missing list and an empty one alike. Request arguments become a ListQuery, or an
 * error text, before any lookup.
 */
#include "ListSnapshot.h"

#include "ServiceLimits.h"
#include "StatusPage.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <set>
#include <tuple>

namespace tessivar::service {

namespace {

bool isAsciiLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The enum value is the position in a country's array of lists, so the enumerators must stay
// within that array's size.
std::size_t typeIndex(ProxyType type)
{
    return static_cast<std::size_t>(type);
}

// Lines are collected first because the comment line states how many there are. Entries that fail
// the anonymity test do not use up the limit.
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
    return listCommentLine(country, type, count, generatedAt) + lines;
}

// Reduces a URL to its host: from u:p@host:8080/x the path goes first, then everything through the
// last @, then the port, leaving host. Cutting the path first keeps an @ inside it from being
// taken for the end of the user part.
std::string hostOf(std::string_view url)
{
    const std::size_t scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    // An IPv6 literal has colons of its own, so it is cut at its bracket, which is kept. Without a
    // closing bracket npos + 1 wraps to 0 and the result is empty.
    if (rest.starts_with("["))
        return std::string(rest.substr(0, rest.find(']') + 1));
    return std::string(rest.substr(0, rest.find(':')));
}

// Hours and minutes on this machine's clock, as the person asking reads a clock.
std::string localClock(TimePoint t)
{
    // The raw count is used as seconds, so TimePoint must tick in whole seconds.
    const std::time_t seconds = t.time_since_epoch().count();
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &parts);
    return text;
}

// Why no source answered, naming the first failing one; nothing while any source answers.
std::optional<std::string> unreachableReason(const ServiceStatus& status)
{
    if (status.sources.empty())
        return std::nullopt;
    for (const SourceRecord& source : status.sources)
        if (source.lastError.empty())
            return std::nullopt;
    const SourceRecord& first = status.sources.front();
    std::string reason = "无法获取代理来源（" + hostOf(first.url) + "：" + first.lastError + "）";
    // The earliest attempt over all the places counts, not just the first source's; the note on
    // backup addresses concerns the first source alone.
    std::optional<TimePoint> next;
    for (const auto& [id, places] : status.places) {
        if (id == first.id && places.urls.size() > 1)
            reason += "，已改用备用地址重试";
        if (places.nextAttempt && (!next || *places.nextAttempt < *next))
            next = places.nextAttempt;
    }
    if (next)
        reason += "，下次尝试 " + localClock(*next);
    return reason;
}

} // namespace

std::string isoTime(TimePoint t)
{
    const std::time_t seconds = t.time_since_epoch().count();
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Ends in exactly one newline: emptyAnswer() removes it to extend the line, and body() and the
// file writer's digest use it to find where the entries begin.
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

// The string alternative is an error message, and the first bad argument decides it. Only country
// is required; type keeps ListQuery's default when not given.
std::variant<ListQuery, std::string>
parseListQuery(const std::vector<std::pair<std::string, std::string>>& arguments)
{
    ListQuery query;
    bool haveCountry = false, haveType = false, haveAnonymity = false;
    for (const auto& [name, value] : arguments) {
        if (name == "country") {
            if (haveCountry)
                return std::string("country given more than once");
            if (value.size() != 2 || !isAsciiLetter(value[0]) || !isAsciiLetter(value[1]))
                return std::string("country must be two letters");
            // Country keys are matched exactly, so "de" is looked up as "DE".
            query.country = {upper(value[0]), upper(value[1])};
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
            // The optional itself shows whether a limit was given, since an accepted one is at
            // least 1.
            if (query.limit)
                return std::string("limit given more than once");
            std::size_t n = 0;
            const auto* end = value.data() + value.size();
            const auto [ptr, ec] = std::from_chars(value.data(), end, n);
            // from_chars stops at the first character that does not fit: "10x" parses as 10 but
            // leaves ptr short of end, and is refused. A number too large for size_t sets ec.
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

ListSnapshot::ListSnapshot(const std::vector<WorkingProxy>& working, TimePoint generatedAt,
                           ServiceStatus status)
    : m_generatedAt(generatedAt), m_status(std::move(status))
{
    for (const auto& p : working) {
        // The first proxy of a country creates its lists for all types, so most may stay empty;
        // find() hides those.
        auto& lists = m_countries[p.country];
        ListEntry entry{p.candidate.address + ':' + std::to_string(p.candidate.port), p.anonymity,
                        p.totalTime, p.verified};
        // An HTTP proxy that tunnelled a verified TLS connection serves HTTPS as well.
        if (p.candidate.type == ProxyType::Http && p.tls == TlsResult::Passed)
            lists[typeIndex(ProxyType::ConnectTunnel)].entries.push_back(
                ListEntry{entry.endpoint, Anonymity::Elite, entry.totalTime, entry.verified});
        // Moved last, because the tunnel entry above copies its endpoint and times.
        lists[typeIndex(p.candidate.type)].entries.push_back(std::move(entry));
    }
    for (auto& [country, lists] : m_countries)
        for (ProxyType type : AllProxyTypes) {
            auto& list = lists[typeIndex(type)];
            // Verified first, then fastest first; equal times in a fixed order so answers do not
            // flicker.
            std::sort(list.entries.begin(), list.entries.end(),
                      [](const ListEntry& a, const ListEntry& b) {
                          // Negated because false sorts before true: a verified proxy taking 900
                          // ms comes before an unverified one taking 100 ms.
                          const bool unverifiedA = !a.verified, unverifiedB = !b.verified;
                          return std::tie(unverifiedA, a.totalTime, a.endpoint) <
                                 std::tie(unverifiedB, b.totalTime, b.endpoint);
                      });
            if (type == ProxyType::ConnectTunnel) {
                // One endpoint once: a CONNECT candidate may also have been found as http.
                std::vector<ListEntry> unique;
                // The list is already sorted, so the first of two equal endpoints is the better
                // one: verified beats unverified, then the faster wins. This must precede the
                // counting and rendering below, or duplicates would show in both.
                std::set<std::string, std::less<>> seen;
                for (auto& e : list.entries)
                    if (seen.insert(e.endpoint).second)
                        unique.push_back(std::move(e));
                list.entries = std::move(unique);
            }
            m_entryCount += list.entries.size();
            for (const auto& e : list.entries)
                list.verified += e.verified ? 1 : 0;
            m_verifiedCount += list.verified;
            list.body = buildBody(country, type, list.entries, m_generatedAt, std::nullopt,
                                  list.entries.size());
        }
    // These three come last and in this order: the render functions are given this object, so the
    // lists, totals and reason must be in place by then.
    m_unreachable = unreachableReason(m_status);
    m_statusPage = renderStatusPage(*this);
    m_statusJson = renderStatusJson(*this);
}

// The pointer leads into this snapshot and is valid only while it lives. A non-null result has at
// least one entry.
const TypeList* ListSnapshot::find(std::string_view country, ProxyType type) const
{
    const auto it = m_countries.find(country);
    if (it == m_countries.end())
        return nullptr;
    const TypeList& list = it->second[typeIndex(type)];
    return list.entries.empty() ? nullptr : &list;
}

// The note goes on the comment line itself, hence the removed newline. Unreachable sources take
// precedence over a check still running.
std::string ListSnapshot::emptyAnswer(std::string_view country, ProxyType type,
                                      bool stillChecking) const
{
    std::string text = listCommentLine(country, type, 0, m_generatedAt);
    text.pop_back();
    if (m_unreachable)
        text += " note=sources-unreachable\n# " + *m_unreachable + "\n";
    else if (stillChecking)
        text += " note=checking\n# 这个国家的代理还在检查中，请稍后再试\n";
    else
        text += " note=none-found\n# 这个国家的候选代理都已检查，目前没有可用的\n";
    return text;
}

std::string ListSnapshot::answer(const ListQuery& query, bool stillChecking) const
{
    const TypeList* list = find(query.country, query.type);
    if (!list)
        return emptyAnswer(query.country, query.type, stillChecking);
    // Without filters the body rendered in the constructor is the whole answer; otherwise the text
    // is built anew from the same sorted entries.
    if (!query.atLeast && !query.limit)
        return list->body;
    return buildBody(query.country, query.type, list->entries, m_generatedAt, query.atLeast,
                     query.limit.value_or(list->entries.size()));
}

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
    // The number of lines answer() would give: 7 matches with a limit of 5 count as 5, and without
    // a limit as 7.
    return std::min(n, query.limit.value_or(n));
}

// The stored body with a line for the verified count put in after the comment line. That line
// falls within what ListFileWriter digests, so a changed count alone rewrites the file.
std::string ListSnapshot::body(std::string_view country, ProxyType type) const
{
    const TypeList* list = find(country, type);
    if (!list)
        return emptyAnswer(country, type, false);
    const std::size_t lineEnd = list->body.find('\n') + 1;
    std::string text;
    text.reserve(list->body.size() + 24);
    text.append(list->body, 0, lineEnd);
    text += "# verified=" + std::to_string(list->verified) + "\n";
    text.append(list->body, lineEnd);
    return text;
}

} // namespace tessivar::service
