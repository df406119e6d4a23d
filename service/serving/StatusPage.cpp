// The status page and its JSON twin. The page is also what the window's about page shows, so it
// stays small and self-contained: inline CSS and SVG, no script, nothing fetched from elsewhere.

#include "StatusPage.h"

#include "AsciiText.h"
#include "Countries.h"
#include "ListSnapshot.h"
#include "ServiceLimits.h"
#include "TimeText.h"

#include <algorithm>
#include <cstdio>

namespace tessivar::service {

namespace {

// Goes through the text once, so an ampersand it has just written is never escaped again; text
// escaped before the call, though, comes out escaped twice. The single quote stays as it is, so
// the result fits element text and attributes in double quotes, not attributes in single quotes.
// Bytes of multi-byte UTF-8 characters pass unchanged.
std::string escapeHtml(std::string_view text)
{
    std::string out;
    // Only a lower bound: each replaced character makes the result longer than the input, and the
    // string then grows by itself.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The result carries its own quotation marks, so callers join it in without adding any; empty text
// becomes a pair of quotes. A caller that wants null for an empty value must choose that before
// calling. Bytes from 0x80 up are copied as they are, so the output is valid UTF-8 only when the
// input is.
std::string escapeJson(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // Plain char may be signed, and then a UTF-8 byte such as 0xE4 is negative. Without
            // the cast it would count as below 0x20 and be written as a control character.
            if (static_cast<unsigned char>(c) < 0x20) {
                // A backslash, the letter u, four hex digits and the closing zero take 7 of the 8
                // bytes. The value is below 0x20 here, so it never needs more than four digits:
                // byte 0x1B gives 001b.
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    return out + '"';
}

// Gives a complete JSON value: the quoted time, or the bare word null when there is none. Callers
// must not put quotes around it.
std::string jsonTime(const std::optional<TimePoint>& t)
{
    return t ? escapeJson(isoTime(*t)) : "null";
}

// In the zone the log's times are in, so that a line of the log and a row of the page that tell
// of the same moment show the same clock.
std::string shownTime(const std::optional<TimePoint>& t)
{
    return t ? shownDateTime(*t) : "—";
}

// Searches the table from the start for each call and gives the display name followed by the code.
// A code the table does not have is shown alone, so a country never drops out of the chart for
// want of a name.
std::string countryName(std::string_view code)
{
    for (const auto& row : CountryTable)
        if (row.code == code)
            return std::string(row.displayName) + " " + std::string(code);
    return std::string(code);
}

// One row of the chart. The index into counts is the numeric value of ProxyType, the same as in
// the snapshot's array of lists; total is their sum, by which rows are sorted and scaled.
struct CountryBar
{
    std::string code;
    std::array<std::size_t, 4> counts{};
    std::size_t total = 0;
};

// Counts every entry, proven exit or not, and returns the countries with the most entries first.
// chart relies on that order, both for its scale and for which countries it leaves out.
std::vector<CountryBar> bars(const ListSnapshot& snapshot)
{
    std::vector<CountryBar> result;
    for (const auto& [code, lists] : snapshot.countries()) {
        CountryBar bar{code, {}, 0};
        for (std::size_t i = 0; i < lists.size(); ++i) {
            bar.counts[i] = lists[i].entries.size();
            bar.total += bar.counts[i];
        }
        result.push_back(bar);
    }
    // The snapshot's map gives the countries in code order, and a stable sort keeps it among equal
    // totals. Countries with the same count therefore do not change places from one refresh of the
    // page to the next.
    std::stable_sort(result.begin(), result.end(),
                     [](const CountryBar& a, const CountryBar& b) { return a.total > b.total; });
    return result;
}

// Indexed by the numeric value of ProxyType, by the chart's segments and by the legend alike. A
// new type needs a colour at its own position, or both would read past the end.
constexpr const char* TypeColours[] = {"#2f6fb3", "#3a9e5c", "#d08a1e", "#a04aa8"};

// Bars as boxes of the page rather than a drawing of fixed size: the page is shown in views as
// narrow as the window's about page, and each bar's length is a share of the width it is given.
std::string chart(const std::vector<CountryBar>& all)
{
    // Returning here also makes the call of front() further down valid, which needs at least one
    // element.
    if (all.empty())
        return "<p class=\"empty\">暂无可用代理。检查完成后，这里按国家显示可用代理的数量。</p>\n";
    const std::size_t shown = std::min(all.size(), limits::MaxStatusBars);
    // The first bar has the largest total because bars sorted them. The floor of 1 keeps the
    // division below from dividing by zero.
    const std::size_t largest = std::max<std::size_t>(all.front().total, 1);
    std::string html = "<div class=\"chart\" role=\"img\" aria-label=\"各国可用代理数\">\n";
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& bar = all[i];
        html += "<div class=\"row\"><span class=\"name\">" + escapeHtml(countryName(bar.code)) +
                "</span><span class=\"bar\">";
        for (std::size_t t = 0; t < bar.counts.size(); ++t) {
            // The style sheet gives each segment a minimum width of one pixel, so a type without
            // entries would still show as a sliver if it were written.
            if (bar.counts[t] == 0)
                continue;
            char part[200];
            // Widths are shares of the largest country's total, not of the row's own. With a
            // largest total of 200, a country with 50 and 30 entries of two types gets segments of
            // 25.00% and 15.00%, and the rest of its row stays blank. The segments of the largest
            // country fill its row. The format needs a zero-terminated name, hence the
            // std::string, which lives until the call has returned.
            std::snprintf(
                part, sizeof part, "<i style=\"width:%.2f%%;background:%s\" title=\"%s %zu\"></i>",
                static_cast<double>(bar.counts[t]) * 100.0 / static_cast<double>(largest),
                TypeColours[t], std::string(proxyTypeName(static_cast<ProxyType>(t))).c_str(),
                bar.counts[t]);
            html += part;
        }
        html += "</span><span class=\"count\">" + std::to_string(bar.total) + "</span></div>\n";
    }
    html += "</div>\n";
    // Says how many countries were cut off, so that the chart does not pass for the whole list;
    // status.json has no such limit.
    if (all.size() > shown)
        html += "<p class=\"note\">另有 " + std::to_string(all.size() - shown) +
                " 个国家未列出，见 status.json。</p>\n";
    return html;
}

// How a check target answered its profile.
std::string reachedText(bool answered, bool throughFetchProxy)
{
    // The second argument means something only for a target that answered, so this test has to
    // come first.
    if (!answered)
        return "—";
    return throughFetchProxy ? "经获取代理" : "直接";
}

// Two values of from are fixed words, for the command line option and the configuration file;
// every other value is taken to be the name of an environment variable. The text comes back
// unescaped, and fetchProxyParagraph escapes it.
std::string routeFrom(const ProxyRoute& route)
{
    if (route.from == "--fetch-proxy")
        return "来自 --fetch-proxy 选项";
    if (route.from == "service.conf")
        return "来自 service.conf";
    return "来自环境变量 " + route.from;
}

// How the sources and the database are fetched: the proxy and who named it, never its password,
// so that a person whose fetches fail sees first which proxy they went to.
std::string fetchProxyParagraph(const FetchProxyInUse& use)
{
    if (!use.any())
        return "<p class=\"note\">获取来源和下载国家数据库：直接连接，未设置代理。</p>\n";
    // Gives the words for one kind of address. The text in what is joined in unescaped and must
    // stay a literal of this code; the route's own texts are escaped here.
    const auto route = [](const char* what, const std::optional<ProxyRoute>& r) {
        return std::string(what) + (r ? "经由代理 <code>" + escapeHtml(r->shown) + "</code>（" +
                                            escapeHtml(routeFrom(*r)) + "）"
                                      : std::string("直接连接"));
    };
    std::string html = "<p>获取来源和下载国家数据库：";
    // Equal routes are told once, with no address kind before them. Otherwise each kind gets its
    // own phrase, and one of them may be a direct connection.
    if (use.https == use.http)
        html += route("", use.https) + "，https 和 http 地址都一样";
    else
        html += route("https 地址", use.https) + "；" + route("http 地址", use.http);
    // The origin of the https route decides this ending. When it was named by the option or by
    // service.conf, the page says that no_proxy is not heeded, even if the variable is set; in the
    // other cases the variable's hosts are listed, if there are any.
    if (use.https && (use.https->from == "--fetch-proxy" || use.https->from == "service.conf"))
        html += "，不理会 no_proxy";
    else if (!use.noProxy.empty())
        html += "；环境变量 " + escapeHtml(use.noProxyFrom) + " 中的主机直接连接：<code>" +
                escapeHtml(use.noProxy) + "</code>";
    return html + "。</p>\n";
}

// A direct connection is the bare word null, so the key before it is present in both cases.
std::string routeJson(const std::optional<ProxyRoute>& route)
{
    return route ? "{\"proxy\":" + escapeJson(route->shown) +
                       ",\"from\":" + escapeJson(route->from) + "}"
                 : std::string("null");
}

// Whom the checks ask, and what follows for the lists when nobody echoes or TLS cannot be
// checked: a person reading the lists must know which of their claims hold.
std::string judgesSection(const ServiceStatus& s)
{
    std::string html = "<h2>检查目标</h2>\n";
    // There is no profile before the first round's targets were asked. The section then ends after
    // one sentence, and the code below may use the profile without testing again.
    if (!s.judges) {
        return html + "<p>尚未询问检查目标。</p>\n";
    }
    const TargetProfile& p = *s.judges;
    html += "<table><tr><th>地址</th><th>访问方式</th><th>格式</th><th>回显请求头</th><th>证明</th>"
            "</tr>\n";
    for (const auto& judge : p.judges) {
        html += "<tr><td class=\"url\">" + escapeHtml(judge.url);
        if (!judge.answered)
            html += "<br><span class=\"error\">不能访问：" + escapeHtml(judge.failure) + "</span>";
        html += "</td><td>" + reachedText(judge.answered, judge.throughFetchProxy) + "</td><td>" +
                (judge.answered ? std::string(judgeFormatName(judge.format)) : std::string("—")) +
                "</td><td>" + (judge.echoesHeaders ? "是" : "否") + "</td><td>" +
                (judge.proves ? "是" : "否") + "</td></tr>\n";
    }
    html += "</table>\n";
    // Without an echo of the request headers nobody can tell what a proxy gave away. The reason
    // shown depends on how far the targets got: some answered but none echoes, none answered
    // either directly or through the fetch proxy, or none answered directly and no fetch proxy was
    // tried.
    if (!p.anyEchoes()) {
        const bool anyAnswered = std::any_of(p.judges.begin(), p.judges.end(),
                                             [](const JudgeProfile& j) { return j.answered; });
        html += std::string("<p class=\"error\">当前不判断匿名程度：") +
                (anyAnswered ? "能访问的检查目标只返回调用者的地址，不回显请求头，"
                 : p.fetchProxyTried ? "没有检查目标能直接或经获取代理访问，"
                                     : "没有检查目标能直接访问，") +
                "看不出代理是否透露了本机地址。http 代理的匿名程度记为 unknown："
                "纯列表照常提供，但 <code>anonymity=anonymous</code> 和 "
                "<code>anonymity=elite</code> 不会列出它们。</p>\n";
    }
    // An https entry is a promise that the tunnel was seen carrying verified TLS.
    if (!p.tlsChecked)
        html += "<p class=\"note\">HTTPS 检查已关闭：未设置 TLS 检查目标，"
                "不检查经代理的 HTTPS，也不把任何代理列为 https；"
                "只有证明过的出口地址才算已证实。</p>\n";
    else if (p.tlsAnswered && p.tlsThroughFetchProxy)
        html += "<p class=\"note\">TLS 检查目标不能直接访问，已经获取代理访问并证实；"
                "检查仍直接经过各个候选代理。</p>\n";
    else if (!p.tlsAnswered)
        html += std::string("<p class=\"error\">本轮 HTTPS 检查已关闭：") +
                (p.fetchProxyTried ? "直接和经获取代理" : "直接") + "访问 TLS 检查目标未通过（" +
                escapeHtml(p.tlsFailure) +
                "），无法用它证实经代理的 HTTPS。本轮不把新的代理列为 https，"
                "CONNECT 代理不凭检查目标的应答列为 https。</p>\n";
    // Closes the section whatever the TLS target did. Of the four TLS outcomes, only a direct
    // answer adds no paragraph above this one.
    html += "<p class=\"note\">出口地址只有来自经过验证的 TLS 应答或经过验证的证明时才算已证实；"
            "其余代理按其自身地址归入国家，排在已证实的代理之后。</p>\n";
    return html;
}

} // namespace

// Why a source is fetched once a day, in the words the page and status.json both give; empty for
// a source fetched every refresh.
std::string staleText(const SourceRecord& source)
{
    // The common ending of both stale texts, with its number taken from the same limit as the rest
    // of the service, so a changed limit changes the wording too.
    const std::string daily =
        "，改为每 " + std::to_string(limits::StaleFetchEvery.count()) + " 小时获取一次";
    switch (stalenessOf(source)) {
    case SourceStaleness::Fresh:
        return {};
    case SourceStaleness::Unchanged:
        // duration_cast rounds down to whole days: a limit of 36 hours would read as 1 day.
        return "已过时：候选 " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::days>(limits::StaleUnchanged).count()) +
               " 天以上没有变化" + daily;
    case SourceStaleness::Unproductive:
        return "已过时：连续 " + std::to_string(source.roundsWithoutWorking) +
               " 轮没有一个候选可用" + daily;
    }
    // Reached only for a value that none of the cases names; it then counts as not stale.
    return {};
}

namespace {

// Whether a query parameter's name says its value is a secret: a key, a token, a password, a
// signature, a session.
bool secretName(std::string_view name)
{
    // Looks for the words anywhere in the name and in any letter case, so API_KEY and accessToken
    // both match. So does monkey, which contains key; such a chance match costs no more than a
    // value left out of the display.
    const std::string lowered = lower(name);
    for (const std::string_view word :
         {"key", "token", "secret", "pass", "auth", "sig", "session", "cred", "pwd"})
        if (lowered.find(word) != std::string::npos)
            return true;
    return false;
}

// The query with the value of every parameter named like a secret left out as "…".
std::string shownQuery(std::string_view query)
{
    // Works from left to right and keeps the parameters in their order: id=7&token=abc&flag
    // becomes id=7&token=…&flag. The equals sign stays, so a reader sees that a value was there.
    std::string shown;
    while (!query.empty()) {
        // For the last parameter find gives npos, and substr then takes all that is left.
        const auto end = query.find('&');
        const std::string_view parameter = query.substr(0, end);
        const auto equals = parameter.find('=');
        // The separator depends on what has been written, not on the position in the query. An
        // empty parameter at the very start therefore leaves no stray ampersand behind.
        if (!shown.empty())
            shown += '&';
        if (equals != std::string_view::npos && secretName(parameter.substr(0, equals)))
            shown += std::string(parameter.substr(0, equals + 1)) + "…";
        else
            shown += parameter;
        // Must come before the step below: npos + 1 wraps round to 0, nothing would be removed,
        // and the loop would never end.
        if (end == std::string_view::npos)
            break;
        query.remove_prefix(end + 1);
    }
    return shown;
}

} // namespace

// Makes a source's address fit to show: scheme, fragment and user information are dropped, and
// values of parameters named like secrets are hidden. The page and status.json both send their
// source addresses through here. The result is plain text, so each caller still has to escape it
// for its own format. Text without any of these parts comes back unchanged.
std::string shownSourceAddress(std::string_view url)
{
    // The scheme goes first because its two slashes would otherwise be taken for the start of the
    // path, leaving the host wrong.
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos)
        url.remove_prefix(scheme + 3);
    // Cut before the search for the question mark, since a question mark after the # belongs to
    // the fragment and starts no query. Without a # the whole text stays.
    url = url.substr(0, url.find('#'));
    // The query is taken out before url is shortened to what precedes it; the other way round it
    // would be lost.
    const auto questionMark = url.find('?');
    const std::string_view query =
        questionMark == std::string_view::npos ? "" : url.substr(questionMark + 1);
    url = url.substr(0, questionMark);
    const auto slash = url.find('/');
    std::string_view host = url.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? "" : url.substr(slash);
    // Only the part before the first slash is searched, so an @ in the path stays. The last @
    // counts: from a@b@host only host remains, even though the part in front holds an @ of its
    // own.
    if (const auto at = host.rfind('@'); at != std::string_view::npos)
        host.remove_prefix(at + 1);
    std::string shown = std::string(host) + std::string(path);
    // An empty query loses its question mark as well.
    if (!query.empty())
        shown += "?" + shownQuery(query);
    return shown;
}

// Bytes as a person reads them: B, KiB, MiB, GiB.
std::string shownBytes(std::uint64_t bytes)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Stops at the last unit, so huge values grow in TiB instead of running past the array. 1536
    // becomes 1.5 KiB, and 1023 stays in bytes.
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    // Bytes are shown whole, larger units with one decimal. Rounding happens after the unit is
    // chosen, so 1048575 bytes read 1024.0 KiB, not 1.0 MiB. The largest 64-bit count gives
    // 16777216.0 TiB, which fits the buffer.
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

// Gives an empty string when the gateway does not run, so the page joins it in without a test and
// shows no heading either. The table of proxies and the line of countries are each left out when
// they have nothing to list.
std::string gatewaySection(const ServiceStatus& s)
{
    if (!s.gateway)
        return {};
    const GatewayStatus& g = *s.gateway;
    std::string html = "<h2>网关</h2>\n<p>监听";
    for (const std::string& address : g.addresses)
        html += " <code>" + escapeHtml(address) + "</code>";
    html += "。用户名写国家代码（如 <code>DE</code>，加 <code>-rotate</code> 每个连接换出口），"
            "不写表示任何国家。</p>\n<div class=\"figures\"><div><b>";
    // The number of open connections is the sum over the countries, including those opened without
    // a country, so it always agrees with the line of countries below it.
    std::size_t open = 0;
    for (const auto& [country, count] : g.openByCountry)
        open += count;
    html += std::to_string(open) + "</b>打开的连接</div><div><b>" + std::to_string(g.connections) +
            "</b>已转发连接</div><div><b>" + std::to_string(g.failovers) +
            "</b>换用下一个代理</div><div><b>" + std::to_string(g.refused) +
            "</b>拒绝或无代理可用</div><div><b>" + shownBytes(g.bytesToClients) +
            "</b>发给客户端</div><div><b>" + shownBytes(g.bytesFromClients) +
            "</b>来自客户端</div></div>\n";
    if (!g.openByCountry.empty()) {
        html += "<p>各国打开的连接：";
        bool first = true;
        // An empty country is the key for connections whose client named none; the page writes it
        // in words, and gatewayJson uses the key any for it.
        for (const auto& [country, count] : g.openByCountry) {
            html += (first ? "" : "，") + (country.empty() ? std::string("任何国家") : country) +
                    " " + std::to_string(count);
            first = false;
        }
        html += "。</p>\n";
    }
    if (!g.proxies.empty()) {
        html += "<table><tr><th>代理</th><th>类型</th><th>国家</th><th>打开的连接</th>"
                "<th>失败次数</th><th>最近的失败</th></tr>\n";
        // A proxy without a failure gets a dash, and the note on resting follows the last failure
        // in the same cell, whether or not there is one.
        for (const GatewayStatus::InUse& p : g.proxies)
            html += "<tr><td>" + escapeHtml(p.endpoint) + "</td><td>" +
                    std::string(proxyTypeName(p.type)) + "</td><td>" + escapeHtml(p.country) +
                    "</td><td>" + std::to_string(p.open) + "</td><td>" +
                    std::to_string(p.failures) + "</td><td>" +
                    (p.lastFailure.empty()
                         ? std::string("—")
                         : "<span class=\"error\">" + escapeHtml(p.lastFailure) + "</span>") +
                    (p.resting ? "（暂停使用，已安排重新检查）" : "") + "</td></tr>\n";
        html += "</table>\n";
    }
    return html;
}

// Gives the word null when the gateway does not run, so the gateway key is always there for a
// reader to test. Byte counts are plain numbers here, not the rounded ones of the page, and the
// total of open connections is left to the reader to add up from openByCountry.
std::string gatewayJson(const ServiceStatus& s)
{
    if (!s.gateway)
        return "null";
    const GatewayStatus& g = *s.gateway;
    std::string json = "{\"addresses\":[";
    for (std::size_t i = 0; i < g.addresses.size(); ++i)
        json += (i ? "," : "") + escapeJson(g.addresses[i]);
    json += "],\"openByCountry\":{";
    bool first = true;
    for (const auto& [country, count] : g.openByCountry) {
        json += (first ? "" : ",") + escapeJson(country.empty() ? "any" : country) + ":" +
                std::to_string(count);
        first = false;
    }
    json += "},\"connections\":" + std::to_string(g.connections) +
            ",\"failovers\":" + std::to_string(g.failovers) +
            ",\"refused\":" + std::to_string(g.refused) +
            ",\"bytesToClients\":" + std::to_string(g.bytesToClients) +
            ",\"bytesFromClients\":" + std::to_string(g.bytesFromClients) + ",\"proxies\":[";
    for (std::size_t i = 0; i < g.proxies.size(); ++i) {
        const GatewayStatus::InUse& p = g.proxies[i];
        // The std::string round the separator is needed: without it the plus would be applied to
        // two character pointers, which does not compile.
        json += std::string(i ? "," : "") + "{\"proxy\":" + escapeJson(p.endpoint) +
                ",\"type\":" + escapeJson(proxyTypeName(p.type)) +
                ",\"country\":" + escapeJson(p.country) + ",\"open\":" + std::to_string(p.open) +
                ",\"failures\":" + std::to_string(p.failures) + ",\"lastFailure\":" +
                (p.lastFailure.empty() ? std::string("null") : escapeJson(p.lastFailure)) +
                ",\"resting\":" + (p.resting ? "true" : "false") + "}";
    }
    return json + "]}";
}

// Builds the whole page from the one snapshot and asks nothing else for figures, so the list
// counts and the lists behind them belong together. Free text such as errors and addresses is
// escaped at the place where it is joined in; a new field of that kind needs the same.
std::string renderStatusPage(const ListSnapshot& snapshot)
{
    const ServiceStatus& s = snapshot.status();
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        // Fresh figures while the page stays open, without a script.
        "<meta http-equiv=\"refresh\" content=\"" +
        std::to_string(limits::StatusPageRefresh.count()) +
        "\">"
        "<title>Tessivar 代理列表服务</title><style>"
        "body{font:14px/1.5 sans-serif;margin:1.5em auto;max-width:780px;padding:0 1em;"
        "color:#222;background:#fafafa;overflow-wrap:anywhere}h1{font-size:1.5em;margin:0 0 .2em}"
        "h2{font-size:1.1em;margin:1.4em 0 .4em;border-bottom:1px solid #ddd}"
        ".figures{display:flex;flex-wrap:wrap;gap:.6em}.figures div{background:#fff;"
        "border:1px solid #ddd;border-radius:6px;padding:.4em .8em}.figures b{font-size:1.3em;"
        "display:block}table{border-collapse:collapse;width:100%;font-size:.9em}"
        "td,th{border-bottom:1px solid #e4e4e4;padding:.25em .4em;text-align:left;"
        "vertical-align:top}td.url{word-break:break-all}"
        ".chart .row{display:flex;align-items:center;height:22px;font-size:12px;color:#333}"
        ".chart .name{flex:0 0 8em;padding-right:6px;text-align:right;white-space:nowrap;"
        "overflow:hidden;text-overflow:ellipsis}.chart .bar{flex:1 1 0;min-width:0;display:flex}"
        ".chart .bar i{display:block;height:16px;min-width:1px}"
        ".chart .count{flex:0 0 4.5em;padding-left:6px}"
        ".legend span{display:inline-block;margin-right:1em}.legend i{display:inline-block;"
        "width:.9em;height:.9em;margin-right:.3em;vertical-align:middle}"
        ".note,.empty{color:#666}.error{color:#b00}code{background:#eee;padding:0 .2em}"
        "</style></head><body>\n<h1>Tessivar 代理列表服务</h1>\n<p class=\"note\">版本 " +
        escapeHtml(s.version) + "，生成于 " + shownTime(snapshot.generatedAt()) +
        "。列表地址：<code>/proxy_list.txt?country=DE</code>，可加 "
        "<code>&amp;type=http|https|socks4|socks5</code>、"
        "<code>&amp;anonymity=elite|anonymous</code>、<code>&amp;limit=N</code>。</p>\n";

    // This problem and the next are independent, and both can show at once. Neither stops the page
    // or the lists, which come from the snapshot in memory.
    if (!s.storeProblem.empty())
        page += "<p class=\"error\">状态数据库无法写入（" + escapeHtml(s.storeProblem) +
                "），列表由内存提供，稍后重试。</p>\n";
    if (!s.listsProblem.empty())
        page += "<p class=\"error\">列表文件无法写出（" + escapeHtml(s.listsProblem) +
                "），已写出的文件保持原样，稍后重试。</p>\n";

    page += "<div class=\"figures\"><div><b>" + std::to_string(snapshot.entryCount()) +
            "</b>可用代理</div><div><b>" + std::to_string(snapshot.verifiedCount()) +
            "</b>出口已证实</div><div><b>" + std::to_string(snapshot.countries().size()) +
            "</b>国家</div><div><b>" + std::to_string(s.candidates) + "</b>候选</div><div><b>" +
            std::to_string(s.everChecked) + "</b>检查过</div><div><b>" +
            std::to_string(s.tlsTampered) + "</b>篡改 TLS</div></div>\n";

    page += "<h2>各国可用代理</h2>\n<p class=\"legend\">";
    // Takes its colours by the same index as the chart's segments, which keeps legend and bars in
    // step.
    for (ProxyType type : AllProxyTypes)
        page += "<span><i style=\"background:" +
                std::string(TypeColours[static_cast<std::size_t>(type)]) + "\"></i>" +
                std::string(proxyTypeName(type)) + "</span>";
    page += "</p>\n" + chart(bars(snapshot));

    page += "<h2>检查进度</h2>\n<p>";
    // One source that was ever fetched is enough, whether or not the fetch succeeded. With no
    // sources at all any_of gives false, so the sentence shows then too.
    const bool sourcesRead = std::any_of(s.sources.begin(), s.sources.end(),
                                         [](const SourceRecord& r) { return r.lastFetch; });
    if (!sourcesRead)
        page += "来源尚未读取。";
    if (s.roundStarted) {
        // The three parts of the round add up to its total: what is still to do is what is
        // neither done nor under way, not the state's count of due candidates, which is taken
        // beside the loop and still holds the checks in flight and those not yet written.
        const std::size_t total = std::max(s.roundTotal, s.checkedThisRound);
        // The total was raised to at least the number checked, so the unsigned subtraction cannot
        // wrap. With a round total of 100, 90 checked and 15 in flight, 10 count as under way and
        // 0 are still to do; the other 5 are reported apart.
        const std::size_t underWay = std::min(s.inFlight, total - s.checkedThisRound);
        page += "本轮开始于 " + shownTime(s.roundStarted) + "，已检查 " +
                std::to_string(s.checkedThisRound) + " / " + std::to_string(total) + "，进行中 " +
                std::to_string(underWay) + "，待检查 " +
                std::to_string(total - s.checkedThisRound - underWay);
        // Checks beyond the round's total: a held search's country, checked ahead.
        if (s.inFlight > underWay)
            page += "，另有 " + std::to_string(s.inFlight - underWay) + " 个检查为等待中的搜索进行";
        page += "。";
    } else {
        page += "尚未开始检查。";
    }
    if (s.nextRound)
        page += "下次获取来源：" + shownTime(s.nextRound) + "。";
    page += "</p>\n<p class=\"note\">“检查过”是检查过至少一次的候选（历轮累计），"
            "“已检查”只算本轮要检查的；两者每秒各自更新，可能相差片刻。</p>\n";

    page += judgesSection(s);
    page += gatewaySection(s);

    page += "<h2>来源</h2>\n" + fetchProxyParagraph(s.fetchProxy) +
            "<table><tr><th>地址</th><th>类型</th><th>上次获取</th>"
            "<th>上次成功</th><th>候选最近变化</th><th>候选数</th><th>上轮可用</th>"
            "<th>连续无可用轮数</th></tr>\n";
    for (const auto& source : s.sources) {
        page += "<tr><td class=\"url\">" + escapeHtml(shownSourceAddress(source.url));
        if (const std::string stale = staleText(source); !stale.empty())
            page += "<br><span class=\"error\">" + escapeHtml(stale) + "</span>";
        if (!source.lastError.empty())
            page += "<br><span class=\"error\">" + escapeHtml(source.lastError) + "</span>";
        // A source may have no entry here; its row then shows only what its stored record says.
        const auto places = s.places.find(source.id);
        if (places != s.places.end()) {
            const SourcePlaces& p = places->second;
            // With a single place its address is already the row's first line, so only sources
            // with alternatives get the numbered list.
            if (p.urls.size() > 1)
                for (std::size_t i = 0; i < p.urls.size(); ++i) {
                    page += "<br>" + std::to_string(i + 1) + ". " +
                            escapeHtml(shownSourceAddress(p.urls[i]));
                    // An optional without a value equals no index, so nothing is marked until some
                    // place has answered.
                    if (p.answered == i)
                        page += " <span class=\"note\">（上次应答）</span>";
                    // The list of errors may be shorter than the list of urls, so the index is
                    // tested before it is used.
                    if (i < p.errors.size() && !p.errors[i].empty())
                        page += " <span class=\"error\">" + escapeHtml(p.errors[i]) + "</span>";
                }
            if (p.nextAttempt)
                page +=
                    "<br><span class=\"note\">下次尝试：" + shownTime(p.nextAttempt) + "</span>";
        }
        // Absent and zero differ in the figure for the last round: a dash means no figure exists,
        // 0 means that no candidate of the source worked.
        page += "</td><td>" +
                (source.label ? std::string(proxyTypeName(*source.label)) : std::string("—")) +
                "</td><td>" + shownTime(source.lastFetch) + "</td><td>" +
                shownTime(source.lastSuccess) + "</td><td>" + shownTime(source.contentChanged) +
                "</td><td>" + std::to_string(source.candidateCount) + "</td><td>" +
                (source.roundWorking ? std::to_string(*source.roundWorking) : std::string("—")) +
                "</td><td>" + std::to_string(source.roundsWithoutWorking) + "</td></tr>\n";
    }
    page += "</table>\n";

    page += "<h2>国家数据库</h2>\n<p>" + escapeHtml(s.database.origin) + "，构建于 " +
            shownTime(s.database.built) + "。";
    // An attempt whose result is still empty is shown as under way.
    if (s.database.lastAttempt)
        page += "上次更新尝试：" + shownTime(s.database.lastAttempt) + "，" +
                escapeHtml(s.database.lastResult.empty() ? "进行中" : s.database.lastResult) + "。";
    page += "</p>\n";
    // The age is measured at the moment the snapshot was built, not when the page is asked for, so
    // page and status.json made from one snapshot agree. An age exactly at the limit gives no
    // warning yet.
    if (s.database.built && snapshot.generatedAt() - *s.database.built > limits::DatabaseWarnAge)
        page += "<p class=\"error\">警告：国家数据库已超过 " +
                std::to_string(limits::DatabaseWarnAge.count()) + " 天，国家可能不准确。</p>\n";
    page += "<p class=\"note\">同样的数据：<a href=\"/status.json\">status.json</a></p>\n"
            "</body></html>\n";
    return page;
}

// Writes one object by hand, in a fixed order of keys, ending with a newline. Most values that are
// missing are null rather than an empty string, so readers can tell them by type. Each text must
// go through escapeJson, which also supplies the quotes; numbers, booleans and null are joined in
// bare.
std::string renderStatusJson(const ListSnapshot& snapshot)
{
    const ServiceStatus& s = snapshot.status();
    // anonymityJudged is false in two cases: before the first profile of the targets, and when no
    // target echoes request headers.
    std::string json =
        "{\"version\":" + escapeJson(s.version) +
        ",\"generated\":" + jsonTime(snapshot.generatedAt()) +
        ",\"working\":" + std::to_string(snapshot.entryCount()) +
        ",\"verified\":" + std::to_string(snapshot.verifiedCount()) +
        ",\"tlsTampered\":" + std::to_string(s.tlsTampered) +
        ",\"anonymityJudged\":" + (s.judges && s.judges->anyEchoes() ? "true" : "false") +
        ",\"countries\":{";
    bool first = true;
    // Only countries with at least one entry appear; a reader must take a missing code as zero.
    // Within a country every type is written, also those with a count of 0.
    for (const auto& [code, lists] : snapshot.countries()) {
        json += first ? "" : ",";
        json += escapeJson(code);
        json += ":{";
        for (ProxyType type : AllProxyTypes) {
            // Leaves the comma out for Http instead of for the first turn of the loop, which is
            // right only while Http comes first in AllProxyTypes. Reordering that list would put a
            // comma at the start of the object.
            json += type == ProxyType::Http ? "" : ",";
            json += escapeJson(proxyTypeName(type));
            json += ":";
            json += std::to_string(lists[static_cast<std::size_t>(type)].entries.size());
        }
        json += "}";
        first = false;
    }
    json += "},\"sources\":[";
    // The flag is used again and must be set back, or the first source would begin with a comma
    // whenever there was a country.
    first = true;
    for (const auto& source : s.sources) {
        json += std::string(first ? "" : ",") +
                "{\"url\":" + escapeJson(shownSourceAddress(source.url)) + ",\"type\":" +
                (source.label ? escapeJson(proxyTypeName(*source.label)) : std::string("null")) +
                ",\"lastFetch\":" + jsonTime(source.lastFetch) +
                ",\"lastSuccess\":" + jsonTime(source.lastSuccess) +
                ",\"candidates\":" + std::to_string(source.candidateCount) +
                ",\"contentChanged\":" + jsonTime(source.contentChanged) + ",\"roundWorking\":" +
                (source.roundWorking ? std::to_string(*source.roundWorking) : std::string("null")) +
                ",\"roundsWithoutWorking\":" + std::to_string(source.roundsWithoutWorking) +
                ",\"stale\":" +
                (staleText(source).empty() ? std::string("null") : escapeJson(staleText(source))) +
                ",\"error\":" + (source.lastError.empty() ? "null" : escapeJson(source.lastError));
        // The keys places, answered and nextAttempt exist only for a source with an entry here;
        // otherwise they are missing, not null.
        const auto places = s.places.find(source.id);
        if (places != s.places.end()) {
            const SourcePlaces& p = places->second;
            json += ",\"places\":[";
            // Lists a single place too, unlike the page, so the array can be read the same way for
            // every source.
            for (std::size_t i = 0; i < p.urls.size(); ++i)
                json += std::string(i ? "," : "") +
                        "{\"url\":" + escapeJson(shownSourceAddress(p.urls[i])) + ",\"error\":" +
                        (i < p.errors.size() && !p.errors[i].empty() ? escapeJson(p.errors[i])
                                                                     : std::string("null")) +
                        "}";
            // The index counts from 0 into the places array just written, while the page numbers
            // places from 1: answered 1 is the place the page shows as number 2.
            json += "],\"answered\":" +
                    (p.answered ? std::to_string(*p.answered) : std::string("null")) +
                    ",\"nextAttempt\":" + jsonTime(p.nextAttempt);
        }
        json += "}";
        first = false;
    }
    json +=
        "],\"fetchProxy\":{\"https\":" + routeJson(s.fetchProxy.https) +
        ",\"http\":" + routeJson(s.fetchProxy.http) + ",\"noProxy\":" +
        (s.fetchProxy.noProxy.empty() ? std::string("null") : escapeJson(s.fetchProxy.noProxy)) +
        "}";
    // tooOld repeats the page's test for its warning, so a change to one belongs in the other. The
    // checker's figures are the raw ones: inFlight also counts checks beyond the round's total,
    // and roundChecked can exceed roundTotal, where the page evens both out.
    json +=
        ",\"countryDatabase\":{\"file\":" + escapeJson(s.database.origin) +
        ",\"built\":" + jsonTime(s.database.built) + ",\"tooOld\":" +
        (s.database.built && snapshot.generatedAt() - *s.database.built > limits::DatabaseWarnAge
             ? "true"
             : "false") +
        ",\"lastAttempt\":" + jsonTime(s.database.lastAttempt) + ",\"lastResult\":" +
        (s.database.lastResult.empty() ? std::string("null") : escapeJson(s.database.lastResult)) +
        "},\"checker\":{\"candidates\":" + std::to_string(s.candidates) +
        ",\"everChecked\":" + std::to_string(s.everChecked) + ",\"due\":" + std::to_string(s.due) +
        ",\"inFlight\":" + std::to_string(s.inFlight) +
        ",\"roundChecked\":" + std::to_string(s.checkedThisRound) +
        ",\"roundTotal\":" + std::to_string(s.roundTotal) +
        ",\"roundStarted\":" + jsonTime(s.roundStarted) +
        ",\"nextRound\":" + jsonTime(s.nextRound) +
        "},\"storeProblem\":" + (s.storeProblem.empty() ? "null" : escapeJson(s.storeProblem)) +
        ",\"listsProblem\":" + (s.listsProblem.empty() ? "null" : escapeJson(s.listsProblem)) +
        ",\"gateway\":" + gatewayJson(s) + "}\n";
    return json;
}

} // namespace tessivar::service
