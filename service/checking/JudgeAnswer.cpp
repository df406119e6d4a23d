/*
 * Turns a judge's raw reply into a JudgeAnswer and works out from it how much a proxy revealed.
 * readJudgeAnswer settles on JSON at a leading `{`; otherwise it tries the echo, then the
 * environment dump. Each reader fills the same fields and gives nothing unless the caller parses
 * as an IP address. Header names come out in lower case from all three, which header() and
 * anonymityFrom need, as they compare names exactly.
 */
#include "JudgeAnswer.h"

#include "AsciiText.h"
#include "ServiceLimits.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <nlohmann/json.hpp>

namespace tessivar::service {

namespace {

// Headers a proxy adds when it admits to being one.
constexpr std::string_view RevealingHeaders[] = {
    "via", "x-forwarded-for", "forwarded", "x-real-ip", "client-ip", "proxy-connection"};

// Calls each with every line, without its `\n`. A `\r` stays on the line, so callers trim. Text
// ending in `\n` gives no extra empty line, but a blank line in the middle is passed on as empty.
template <typename Each> void forEachLine(std::string_view text, Each each)
{
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        each(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

// Hex digits are covered by the letters and digits, so this takes in IPv6 as well as IPv4. Other
// letters count too, which makes a match inside a longer word fail.
bool addressCharacter(char c)
{
    return asciiAlnum(c) || c == '.' || c == ':';
}

// The text inside the first <pre>, entities decoded; the whole body when there is none.
std::string preformatted(std::string_view body)
{
    // Tags are found in the lower-cased copy and cut out of body at the same offsets, so `<PRE>`
    // works too. This holds only while lower() keeps the length.
    std::string_view inner = body;
    // A judge's answer is no longer than this; the tag is looked for no further in anything else.
    const std::string lowered =
        lower(body.substr(0, std::min<std::size_t>(body.size(), limits::MaxCheckBodyBytes)));
    if (const std::size_t open = lowered.find("<pre"); open != std::string::npos) {
        const std::size_t start = lowered.find('>', open);
        if (start != std::string::npos) {
            const std::size_t close = lowered.find("</pre", start);
            // For `<pre>x</pre>` start is 4 and close is 6, so one character is taken from offset
            // 5. Without a closing tag the rest of the body is taken.
            inner = body.substr(start + 1, close == std::string::npos ? std::string_view::npos
                                                                      : close - start - 1);
        }
    }
    static constexpr std::pair<std::string_view, char> Entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        bool replaced = false;
        if (inner[i] == '&')
            for (const auto& [entity, c] : Entities)
                if (inner.substr(i, entity.size()) == entity) {
                    out += c;
                    // One less than the entity, as the loop adds the last step. Decoding is a
                    // single pass: `&amp;lt;` becomes `&lt;`, not `<`.
                    i += entity.size() - 1;
                    replaced = true;
                    break;
                }
        if (!replaced)
            out += inner[i];
    }
    return out;
}

// Lower case is refused, which keeps HTML attributes such as `class=` around the dump from being
// read as variables.
bool environmentName(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::optional<JudgeAnswer> readEnvironmentDump(std::string_view body)
{
    const std::string text = preformatted(body);
    JudgeAnswer answer;
    answer.format = JudgeFormat::EnvironmentDump;
    bool sawRemote = false;
    forEachLine(text, [&](std::string_view line) {
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return;
        const std::string_view name = trim(line.substr(0, equals), BlanksAndLineEnds);
        const std::string_view value = trim(line.substr(equals + 1), BlanksAndLineEnds);
        if (!environmentName(name))
            return;
        // The first REMOTE_ADDR wins; a later one is ignored and cannot replace the caller.
        if (name == "REMOTE_ADDR" && !sawRemote) {
            answer.caller = std::string(value);
            answer.callerText = answer.caller;
            sawRemote = true;
        } else if (name.starts_with("HTTP_") && name.size() > 5) {
            // Back to the form the other formats use: HTTP_USER_AGENT becomes `user-agent`.
            std::string header = lower(name.substr(5));
            std::replace(header.begin(), header.end(), '_', '-');
            answer.headers.emplace_back(std::move(header), std::string(value));
        }
    });
    if (!sawRemote || !isIpAddress(answer.caller))
        return std::nullopt;
    return answer;
}

// Flattens a header value to one text: a repeated header given as an array is joined with `, `,
// null becomes empty, and numbers, booleans and objects keep their JSON spelling.
std::string jsonText(const nlohmann::json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_array()) {
        std::string joined;
        for (const auto& item : value) {
            if (!joined.empty())
                joined += ", ";
            joined += jsonText(item);
        }
        return joined;
    }
    if (value.is_null())
        return {};
    return value.dump();
}

std::optional<JudgeAnswer> readJson(std::string_view body)
{
    // With exceptions off, a malformed body comes back as a discarded value, tested below, instead
    // of throwing.
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    JudgeAnswer answer;
    answer.format = JudgeFormat::Json;
    // `origin` goes before `ip`; a key whose value is not a string is passed over.
    for (const char* key : {"origin", "ip"}) {
        const auto it = document.find(key);
        if (it != document.end() && it->is_string()) {
            answer.callerText = it->get<std::string>();
            break;
        }
    }
    // "client, proxy": the judge was reached from the last one.
    std::string_view last = answer.callerText;
    if (const std::size_t comma = last.rfind(','); comma != std::string_view::npos)
        last = last.substr(comma + 1);
    // From `a, b` the caller is `b`, while callerText keeps both, so that anonymityFrom can still
    // find our own address in `a`.
    answer.caller = std::string(trim(last, BlanksAndLineEnds));
    if (!isIpAddress(answer.caller))
        return std::nullopt;
    if (const auto headers = document.find("headers");
        headers != document.end() && headers->is_object())
        for (const auto& [name, value] : headers->items())
            answer.headers.emplace_back(lower(name), jsonText(value));
    // The proof is copied, not taken out: unlike in an echo, it stays among the headers too.
    if (const auto proof = answer.header(lower(ProofHeader)))
        answer.proof = std::string(*proof);
    return answer;
}

std::optional<JudgeAnswer> readEcho(std::string_view body)
{
    JudgeAnswer answer;
    answer.format = JudgeFormat::Echo;
    bool first = true;
    bool valid = true;
    forEachLine(body, [&](std::string_view line) {
        // A bad first line cannot stop forEachLine, so the remaining lines are still read and the
        // result is dropped at the end.
        if (first) {
            first = false;
            answer.caller = std::string(trim(line, BlanksAndLineEnds));
            answer.callerText = answer.caller;
            valid = isIpAddress(answer.caller);
            return;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        const std::string name = lower(trim(line.substr(0, colon), BlanksAndLineEnds));
        const std::string_view value = trim(line.substr(colon + 1), BlanksAndLineEnds);
        // The first proof that is not empty is kept out of headers. An echo of just an address and
        // a proof thus counts as showing no headers.
        if (name == lower(ProofHeader) && answer.proof.empty())
            answer.proof = std::string(value);
        else
            answer.headers.emplace_back(name, std::string(value));
    });
    // `first` is still set only when the body was empty.
    if (first || !valid)
        return std::nullopt;
    return answer;
}

} // namespace

// The view points into this answer's headers, so it must not outlive the answer or a change to
// them.
std::optional<std::string_view> JudgeAnswer::header(std::string_view lowerName) const
{
    for (const auto& [name, value] : headers)
        if (name == lowerName)
            return value;
    return std::nullopt;
}

bool JudgeAnswer::carriesToken(std::string_view token) const
{
    // Without this, a token header echoed with an empty value would pass for a check that sent no
    // token.
    if (token.empty())
        return false;
    for (const auto& [name, value] : headers)
        if (iequals(name, TokenHeader) && value == token)
            return true;
    return false;
}

std::optional<JudgeAnswer> readJudgeAnswer(std::string_view body)
{
    // Only the JSON test ignores leading blanks. The echo gets the body as it came, so its address
    // has to stand on the very first line.
    const std::string_view start = trim(body, BlanksAndLineEnds);
    if (start.starts_with('{'))
        return readJson(start);
    // Line 1 an address: the echo. Anything else may be an environment dump, HTML around it.
    if (auto echo = readEcho(body))
        return echo;
    return readEnvironmentDump(body);
}

// Our own address outweighs any revealing header: it makes the proxy transparent even when it
// shows in a header not listed above. An empty ownAddress never matches, so the result is then
// anonymous or elite.
Anonymity anonymityFrom(const JudgeAnswer& answer, std::string_view ownAddress)
{
    bool revealing = false;
    bool ownSeen = containsWholeAddress(answer.callerText, ownAddress);
    for (const auto& [name, value] : answer.headers) {
        // The Host line names the judge, which may well sit on the service's own address.
        if (name == "host")
            continue;
        if (std::find(std::begin(RevealingHeaders), std::end(RevealingHeaders), name) !=
            std::end(RevealingHeaders))
            revealing = true;
        if (!ownSeen && containsWholeAddress(value, ownAddress))
            ownSeen = true;
    }
    if (ownSeen)
        return Anonymity::Transparent;
    return revealing ? Anonymity::Anonymous : Anonymity::Elite;
}

bool isIpAddress(std::string_view text)
{
    // Shorter than the buffer, so the copy below leaves at least one zero at the end, which
    // inet_pton needs.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return false;
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    unsigned char bytes[16];
    return inet_pton(AF_INET, buffer, bytes) == 1 || inet_pton(AF_INET6, buffer, bytes) == 1;
}

bool containsWholeAddress(std::string_view text, std::string_view address)
{
    if (address.empty())
        return false;
    const bool ipv4 = address.find(':') == std::string_view::npos;
    for (std::size_t at = text.find(address); at != std::string_view::npos;
         at = text.find(address, at + 1)) {
        const std::size_t end = at + address.size();
        const bool cleanStart =
            at == 0 || !addressCharacter(text[at - 1]) || (ipv4 && text[at - 1] == ':');
        const bool cleanEnd =
            end == text.size() || !addressCharacter(text[end]) || (ipv4 && text[end] == ':');
        if (cleanStart && cleanEnd)
            return true;
    }
    return false;
}

} // namespace tessivar::service
