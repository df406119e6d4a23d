#include "SourceList.h"

#include "AsciiText.h"
#include "ServiceLimits.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <unordered_set>

namespace tessivar::service {

namespace {

std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> result;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && asciiSpace(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !asciiSpace(line[i]))
            ++i;
        if (i > start)
            result.push_back(line.substr(start, i - start));
    }
    return result;
}

bool isSourceUrl(std::string_view url)
{
    for (std::string_view scheme : {"http://", "https://"}) {
        if (iequalsPrefix(url, scheme)) {
            const std::string_view rest = url.substr(scheme.size());
            return !rest.empty() && rest.front() != '/' && rest.front() != ':' &&
                   rest.front() != '?' && rest.front() != '#';
        }
    }
    return false;
}

// The type a scheme prefix right before an address gives, when there is one. `known` is false
// for a prefix that names no proxy type (an ftp:// link, say).
struct Prefix
{
    bool present = false;
    bool known = false;
    ProxyType type = ProxyType::Http;
};

Prefix prefixBefore(std::string_view text, std::size_t at)
{
    Prefix prefix;
    if (at < 3 || text.compare(at - 3, 3, "://") != 0)
        return prefix;
    std::size_t start = at - 3;
    while (start > 0 && asciiAlnum(text[start - 1]))
        --start;
    const std::size_t length = at - 3 - start;
    if (length == 0 || length > 7)
        return prefix;
    prefix.present = true;
    char scheme[8] = {};
    for (std::size_t i = 0; i < length; ++i)
        scheme[i] = asciiLower(text[start + i]);
    const std::string_view name(scheme, length);
    static constexpr std::pair<std::string_view, ProxyType> Schemes[] = {
        {"http", ProxyType::Http},     {"https", ProxyType::ConnectTunnel},
        {"socks4", ProxyType::Socks4}, {"socks4a", ProxyType::Socks4},
        {"socks5", ProxyType::Socks5}, {"socks5h", ProxyType::Socks5}};
    for (const auto& [schemeName, type] : Schemes) {
        if (name == schemeName) {
            prefix.known = true;
            prefix.type = type;
        }
    }
    return prefix;
}

// Reads `digits` decimal digits at most from text[i...]; false when there are none or more.
bool readNumber(std::string_view text, std::size_t& i, std::size_t maxDigits, std::uint32_t& value)
{
    const std::size_t start = i;
    value = 0;
    while (i < text.size() && asciiDigit(text[i])) {
        if (i - start == maxDigits)
            return false;
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
        ++i;
    }
    return i > start;
}

// ip:port at text[i...]: four octets without leading zeros, then a port of 1..65535 in at most
// five digits. On success `i` is past the port.
bool readAddressAndPort(std::string_view text, std::size_t& i, std::uint32_t& address,
                        std::uint16_t& port)
{
    address = 0;
    for (int octet = 0; octet < 4; ++octet) {
        const std::size_t start = i;
        std::uint32_t value = 0;
        if (!readNumber(text, i, 3, value) || value > 255 || (i - start > 1 && text[start] == '0'))
            return false;
        address = (address << 8) | value;
        const char expected = octet < 3 ? '.' : ':';
        if (i >= text.size() || text[i] != expected)
            return false;
        ++i;
    }
    std::uint32_t value = 0;
    if (!readNumber(text, i, 5, value) || value == 0 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Dotted decimal into `out`, which has room for 15 characters; returns the length.
std::size_t formatAddress(std::uint32_t address, char* out)
{
    char* const start = out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned octet = (address >> shift) & 0xff;
        if (octet >= 100)
            *out++ = static_cast<char>('0' + octet / 100);
        if (octet >= 10)
            *out++ = static_cast<char>('0' + octet / 10 % 10);
        *out++ = static_cast<char>('0' + octet % 10);
        if (shift > 0)
            *out++ = '.';
    }
    return static_cast<std::size_t>(out - start);
}

// A candidate packed into one integer, so that a list of millions sorts without allocating.
std::uint64_t pack(std::uint32_t address, std::uint16_t port, ProxyType type)
{
    return (std::uint64_t{address} << 24) | (std::uint64_t{port} << 8) |
           static_cast<std::uint64_t>(type);
}

// Which types a row or an object names, one bit per ProxyType; none: the source decides.
using TypeSet = unsigned;

TypeSet typeBit(ProxyType type)
{
    return 1u << static_cast<unsigned>(type);
}

// The candidates of one reading: distinct keys in the order the page gives them, so that the
// first `max` are kept; the set stays as small as the result, however long the page is.
class Collector final
{
public:
    Collector(std::size_t max, std::optional<ProxyType> label) : m_max(max), m_label(label) {}

    bool full() const { return m_keys.size() >= m_max; }

    void keep(std::uint32_t address, std::uint16_t port, ProxyType type)
    {
        const std::uint64_t key = pack(address, port, type);
        if (m_keys.size() < m_max && m_seen.insert(key).second)
            m_keys.push_back(key);
    }

    // The types `named` holds; else the source's label; else every type.
    void keepAll(std::uint32_t address, std::uint16_t port, TypeSet named)
    {
        if (named != 0) {
            for (ProxyType type : AllProxyTypes)
                if (named & typeBit(type))
                    keep(address, port, type);
        } else if (m_label) {
            keep(address, port, *m_label);
        } else {
            for (ProxyType type : AllProxyTypes)
                keep(address, port, type);
        }
    }

    // In canonical order.
    std::vector<Candidate> candidates()
    {
        m_seen = {};
        std::sort(m_keys.begin(), m_keys.end());
        std::vector<Candidate> candidates;
        candidates.reserve(m_keys.size());
        char address[16];
        for (std::uint64_t key : m_keys) {
            Candidate& candidate = candidates.emplace_back();
            candidate.address.assign(address,
                                     formatAddress(static_cast<std::uint32_t>(key >> 24), address));
            candidate.port = static_cast<std::uint16_t>((key >> 8) & 0xffff);
            candidate.type = static_cast<ProxyType>(key & 0xff);
        }
        m_keys = {};
        return candidates;
    }

private:
    std::size_t m_max;
    std::optional<ProxyType> m_label;
    std::vector<std::uint64_t> m_keys;
    std::unordered_set<std::uint64_t> m_seen;
};

// A token that is an IPv4 address and nothing else, read as readAddressAndPort reads one.
bool wholeAddress(std::string_view token, std::uint32_t& address)
{
    std::size_t i = 0;
    address = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (i >= token.size() || token[i] != '.')
                return false;
            ++i;
        }
        const std::size_t start = i;
        std::uint32_t value = 0;
        if (!readNumber(token, i, 3, value) || value > 255 ||
            (i - start > 1 && token[start] == '0'))
            return false;
        address = (address << 8) | value;
    }
    return i == token.size();
}

// A token that is a port of 1..65535 in at most five digits and nothing else.
bool wholePort(std::string_view token, std::uint16_t& port)
{
    std::size_t i = 0;
    std::uint32_t value = 0;
    if (!readNumber(token, i, 5, value) || i != token.size() || value == 0 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// The types a token names when it is nothing but proxy protocols ("HTTP", "socks5",
// "HTTP, HTTPS", "http/https"); none for anything else, an anonymity ("高匿") among them.
TypeSet protocolsNamed(std::string_view token)
{
    static constexpr std::pair<std::string_view, ProxyType> Names[] = {
        {"http", ProxyType::Http},     {"https", ProxyType::ConnectTunnel},
        {"socks4", ProxyType::Socks4}, {"socks4a", ProxyType::Socks4},
        {"socks5", ProxyType::Socks5}, {"socks5h", ProxyType::Socks5}};
    const auto separator = [](char c) {
        return asciiSpace(c) || c == ',' || c == '/' || c == ';' || c == '|';
    };
    TypeSet named = 0;
    std::size_t i = 0;
    while (i < token.size()) {
        while (i < token.size() && separator(token[i]))
            ++i;
        const std::size_t start = i;
        while (i < token.size() && !separator(token[i]))
            ++i;
        if (i == start)
            break;
        const std::string_view word = token.substr(start, i - start);
        TypeSet bit = 0;
        for (const auto& [name, type] : Names)
            if (iequals(word, name))
                bit = typeBit(type);
        if (bit == 0)
            return 0;
        named |= bit;
    }
    return named;
}

// Reads the shapes of a page that keep an address and its port in separate fields, beside what
// extractCandidates reads as ADDRESS:PORT:
// - a table row with the address in one cell (`<td>` or `<th>`; blanks, entities and tags inside
//   it) and the port in the next;
// - an object, JSON or a script's literal, with the address under ip, host or addr and the port
//   under port, as a number or a string, in either order.
// A cell or value that names protocols and nothing else ("HTTPS", "http, socks5") gives the
// types of the row's or object's candidates. Script and style contents hold no table; an HTML
// comment holds nothing.
//
// No HTML or script engine: one pass, in which each step consumes what it looked at (a quoted
// string is read at most limits::MaxQuotedBytes ahead, and consumed even where it has no end
// there), so that the time is linear in the page; what is kept between steps is one cell's text,
// one row's pairs and a fixed stack of objects.
class FieldReader final
{
public:
    FieldReader(std::string_view text, Collector& out) : m_text(text), m_out(out) {}

    void run()
    {
        const std::size_t n = m_text.size();
        std::size_t i = 0;
        while (i < n && !m_out.full()) {
            const char c = m_text[i];
            if (m_inCell) {
                if (c == '<')
                    i = tag(i);
                else if (c == '&')
                    i = entity(i);
                else
                    i = cellChar(c, i);
                continue;
            }
            switch (c) {
            case '<':
                i = m_raw.empty() ? tag(i) : rawEnd(i);
                break;
            case '{':
                open();
                i = bareKey(i + 1);
                break;
            case '}':
                close();
                ++i;
                break;
            case ',':
                i = m_depth > 0 ? bareKey(i + 1) : i + 1;
                break;
            case '"':
            case '\'':
                i = m_depth > 0 ? quoted(i) : i + 1;
                break;
            default:
                ++i;
                while (i < n && !Special[static_cast<unsigned char>(m_text[i])])
                    ++i;
            }
        }
        endCell();
        endRow();
    }

private:
    // What outside a cell starts something.
    static constexpr auto Special = [] {
        std::array<bool, 256> special{};
        for (unsigned char c : std::string_view("<{},\"'"))
            special[c] = true;
        return special;
    }();

    enum class Key
    {
        Address,
        Port,
        Other
    };

    struct Object
    {
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        bool hasAddress = false;
        bool hasPort = false;
        TypeSet types = 0;
    };

    struct Pair
    {
        std::uint32_t address;
        std::uint16_t port;
    };

    // ---- Tags and table cells

    // At '<': a tag, a comment, or a character of the text. Returns where reading goes on.
    std::size_t tag(std::size_t i)
    {
        const std::size_t n = m_text.size();
        if (m_text.compare(i, 4, "<!--") == 0) {
            const std::size_t end = m_text.find("-->", i + 4);
            return end == std::string_view::npos ? n : end + 3;
        }
        std::size_t j = i + 1;
        const bool closing = j < n && m_text[j] == '/';
        if (closing)
            ++j;
        const std::size_t end = tagEnd(i);
        if (j >= n || !asciiAlpha(m_text[j]) || end == std::string_view::npos)
            return notATag(i);
        std::size_t k = j;
        while (k < n && asciiAlnum(m_text[k]) && k - j <= 8)
            ++k;
        const std::string_view name = m_text.substr(j, k - j);

        // Objects do not reach across markup (a stray brace in a page's text ends at its next tag).
        m_seenTag = true;
        m_depth = 0;
        m_overflow = 0;
        if (iequals(name, "td") || iequals(name, "th")) {
            endCell();
            if (!closing)
                beginCell();
        } else if (iequals(name, "tr") || iequals(name, "table") || iequals(name, "tbody") ||
                   iequals(name, "thead") || iequals(name, "tfoot")) {
            endCell();
            endRow();
        } else if (iequals(name, "script") || iequals(name, "style")) {
            endCell();
            endRow();
            if (!closing)
                m_raw = iequals(name, "script") ? "</script" : "</style";
        } else if (m_inCell && (iequals(name, "br") || iequals(name, "p") || iequals(name, "div") ||
                                iequals(name, "li"))) {
            cellChar(' ');
        }
        return end + 1;
    }

    // The '>' that ends a tag opened at i, within limits::MaxTagBytes. The next '>' is remembered,
    // so that a page of '<' without '>' is not searched again from each of them.
    std::size_t tagEnd(std::size_t i)
    {
        if (m_nextGt != std::string_view::npos && m_nextGt <= i)
            m_nextGt = m_text.find('>', i);
        if (m_nextGt == std::string_view::npos || m_nextGt - i > limits::MaxTagBytes)
            return std::string_view::npos;
        return m_nextGt;
    }

    std::size_t notATag(std::size_t i)
    {
        if (m_inCell)
            cellChar('<');
        return i + 1;
    }

    // Inside a script or a style, only its end tag counts.
    std::size_t rawEnd(std::size_t i)
    {
        const std::size_t after = i + m_raw.size();
        if (after > m_text.size() || !iequals(m_text.substr(i, m_raw.size()), m_raw) ||
            (after < m_text.size() && asciiAlnum(m_text[after])))
            return i + 1;
        const std::size_t end = tagEnd(i);
        if (end == std::string_view::npos)
            return i + 1;
        m_raw = {};
        m_depth = 0;
        m_overflow = 0;
        return end + 1;
    }

    // At '&' in a cell: an entity (&nbsp;, &#160;, &amp; ...) stands for a blank.
    std::size_t entity(std::size_t i)
    {
        std::size_t j = i + 1;
        while (j < m_text.size() && j - i <= 10 && (asciiAlnum(m_text[j]) || m_text[j] == '#'))
            ++j;
        if (j < m_text.size() && m_text[j] == ';' && j > i + 1) {
            cellChar(' ');
            return j + 1;
        }
        cellChar('&');
        return i + 1;
    }

    void beginCell()
    {
        m_inCell = true;
        m_cellLength = 0;
        m_cellTooLong = false;
        m_blankPending = false;
    }

    // Blanks inside a cell count as one, and none at its ends.
    // Returns where reading goes on: past c.
    std::size_t cellChar(char c, std::size_t i)
    {
        cellChar(c);
        return i + 1;
    }

    void cellChar(char c)
    {
        if (asciiSpace(c)) {
            m_blankPending = m_cellLength > 0;
            return;
        }
        if (m_cellLength + (m_blankPending ? 2 : 1) > limits::MaxCellBytes) {
            m_cellTooLong = true;
            return;
        }
        if (m_blankPending)
            m_cell[m_cellLength++] = ' ';
        m_blankPending = false;
        m_cell[m_cellLength++] = c;
    }

    void endCell()
    {
        if (!m_inCell)
            return;
        m_inCell = false;
        const bool afterAddress = m_afterAddress;
        m_afterAddress = false;
        if (m_cellTooLong)
            return;
        const std::string_view text(m_cell.data(), m_cellLength);
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        if (wholeAddress(text, address)) {
            m_afterAddress = true;
            m_cellAddress = address;
        } else if (afterAddress && wholePort(text, port)) {
            if (m_pairCount == limits::MaxRowPairs)
                flushPairs();
            m_pairs[m_pairCount++] = Pair{m_cellAddress, port};
        } else {
            m_rowTypes |= protocolsNamed(text);
        }
    }

    // The row's pairs, with the protocols it named: a protocol cell may follow the port's.
    void endRow()
    {
        flushPairs();
        m_rowTypes = 0;
        m_afterAddress = false;
    }

    void flushPairs()
    {
        for (std::size_t p = 0; p < m_pairCount; ++p)
            m_out.keepAll(m_pairs[p].address, m_pairs[p].port, m_rowTypes);
        m_pairCount = 0;
    }

    // ---- Objects

    Object* object() { return m_depth > 0 && m_overflow == 0 ? &m_objects[m_depth - 1] : nullptr; }

    void open()
    {
        if (m_depth < limits::MaxObjectDepth && m_overflow == 0)
            m_objects[m_depth++] = Object{};
        else
            ++m_overflow;
    }

    void close()
    {
        if (m_overflow > 0) {
            --m_overflow;
            return;
        }
        if (m_depth == 0)
            return;
        const Object& done = m_objects[--m_depth];
        if (done.hasAddress && done.hasPort)
            m_out.keepAll(done.address, done.port, done.types);
    }

    std::size_t skipBlanks(std::size_t i) const
    {
        while (i < m_text.size() && asciiSpace(m_text[i]))
            ++i;
        return i;
    }

    // The end of the string whose quote is at i: true with `end` at its closing quote, or false
    // with `end` where the reading stopped (never before i + 1). In a page with markup, a
    // string in the page's text (not a script's) does not reach across a tag.
    bool closingQuote(std::size_t i, std::size_t& end) const
    {
        const char quote = m_text[i];
        const bool stopAtTag = m_seenTag && m_raw.empty();
        const std::size_t limit = std::min(m_text.size(), i + 1 + limits::MaxQuotedBytes);
        std::size_t j = i + 1;
        while (j < limit) {
            const char c = m_text[j];
            if (c == quote) {
                end = j;
                return true;
            }
            if (c == '\\') {
                j += 2;
                continue;
            }
            if (c == '<' && stopAtTag)
                break;
            ++j;
        }
        end = std::max(std::min(j, m_text.size()), i + 1);
        return false;
    }

    // At a quote inside an object: a key and its value, or a value alone (an element of an
    // array, say, which may name a protocol).
    std::size_t quoted(std::size_t i)
    {
        std::size_t end = 0;
        if (!closingQuote(i, end))
            return end;
        const std::string_view token = m_text.substr(i + 1, end - i - 1);
        const std::size_t j = skipBlanks(end + 1);
        if (j < m_text.size() && m_text[j] == ':')
            return value(keyOf(token), j + 1);
        if (Object* o = object())
            o->types |= protocolsNamed(token);
        return j;
    }

    // After '{' or ',': a key without quotes, as a script's object literal writes it.
    std::size_t bareKey(std::size_t i)
    {
        i = skipBlanks(i);
        const std::size_t n = m_text.size();
        if (i >= n || !(asciiAlpha(m_text[i]) || m_text[i] == '_' || m_text[i] == '$'))
            return i;
        std::size_t k = i;
        while (k < n && k - i <= limits::MaxKeyBytes &&
               (asciiAlnum(m_text[k]) || m_text[k] == '_' || m_text[k] == '$'))
            ++k;
        const std::size_t colon = skipBlanks(k);
        if (colon < n && m_text[colon] == ':')
            return value(keyOf(m_text.substr(i, k - i)), colon + 1);
        return colon;
    }

    static Key keyOf(std::string_view name)
    {
        if (iequals(name, "ip") || iequals(name, "host") || iequals(name, "addr"))
            return Key::Address;
        if (iequals(name, "port"))
            return Key::Port;
        return Key::Other;
    }

    // The value after a key's colon: a string or a number is read; anything else is left to the
    // main loop.
    std::size_t value(Key key, std::size_t i)
    {
        i = skipBlanks(i);
        const std::size_t n = m_text.size();
        if (i >= n)
            return i;
        Object* o = object();
        if (m_text[i] == '"' || m_text[i] == '\'') {
            std::size_t end = 0;
            if (!closingQuote(i, end))
                return end;
            if (o)
                take(*o, key, m_text.substr(i + 1, end - i - 1));
            return end + 1;
        }
        if (!asciiDigit(m_text[i]))
            return i;
        std::size_t k = i;
        while (k < n && k - i <= 5 && asciiDigit(m_text[k]))
            ++k;
        const bool whole = k == n || !(asciiAlnum(m_text[k]) || m_text[k] == '.');
        std::uint16_t port = 0;
        if (o && key == Key::Port && whole && wholePort(m_text.substr(i, k - i), port)) {
            o->port = port;
            o->hasPort = true;
        }
        return k;
    }

    static void take(Object& o, Key key, std::string_view text)
    {
        switch (key) {
        case Key::Address: {
            std::uint32_t address = 0;
            if (wholeAddress(text, address)) {
                o.address = address;
                o.hasAddress = true;
            }
            break;
        }
        case Key::Port: {
            std::uint16_t port = 0;
            if (wholePort(text, port)) {
                o.port = port;
                o.hasPort = true;
            }
            break;
        }
        case Key::Other:
            o.types |= protocolsNamed(text);
            break;
        }
    }

    std::string_view m_text;
    Collector& m_out;

    std::size_t m_nextGt = 0;
    bool m_seenTag = false;
    std::string_view m_raw; // the end tag of the script or style being read, if any

    bool m_inCell = false;
    std::array<char, limits::MaxCellBytes> m_cell{};
    std::size_t m_cellLength = 0;
    bool m_cellTooLong = false;
    bool m_blankPending = false;
    bool m_afterAddress = false; // the last cell ended held an address
    std::uint32_t m_cellAddress = 0;
    std::array<Pair, limits::MaxRowPairs> m_pairs{};
    std::size_t m_pairCount = 0;
    TypeSet m_rowTypes = 0;

    std::array<Object, limits::MaxObjectDepth> m_objects{};
    std::size_t m_depth = 0;
    std::size_t m_overflow = 0; // objects open beyond limits::MaxObjectDepth
};

// Free lists hosted in mainland China, which users there reach without a proxy while the lists
// kept abroad are often slow or cut off, and which carry the proxies in China that the lists
// abroad rarely hold. Each page is one source, fetched once a refresh like every other. They
// come first among the built-in sources, so that a new install starts them first.
constexpr const char* InMainlandChina[] = {
    "https://www.89ip.cn/index_1.html",
    "https://www.89ip.cn/index_2.html",
    "https://www.kuaidaili.com/free/inha/",
    "https://www.kuaidaili.com/free/intr/",
    "https://www.docip.net/data/free.json",
    // The site is also read over plain HTTP, where it may not answer HTTPS.
    "https://www.ip3366.net/free/?stype=1 http://www.ip3366.net/free/?stype=1",
    "https://www.ip3366.net/free/?stype=3 http://www.ip3366.net/free/?stype=3",
};

} // namespace

std::vector<std::string> SourceSpec::urls() const
{
    std::vector<std::string> all{url};
    all.insert(all.end(), alternatives.begin(), alternatives.end());
    return all;
}

std::vector<SourceSpec> parseSources(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    std::vector<SourceSpec> sources;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        line = line.substr(0, line.find('#'));

        const std::vector<std::string_view> parts = words(line);
        if (parts.empty())
            continue;
        const auto fail = [lineNumber](const std::string& why) {
            throw std::runtime_error("line " + std::to_string(lineNumber) + ": " + why);
        };
        SourceSpec spec;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string_view part = parts[i];
            if (spec.label)
                fail("more than addresses and a type: " + std::string(part));
            if (isSourceUrl(part)) {
                if (i == 0)
                    spec.url = part;
                else
                    spec.alternatives.emplace_back(part);
                continue;
            }
            if (i == 0 || part.find("://") != std::string_view::npos)
                fail("not an http:// or https:// address: " + std::string(part));
            spec.label = parseProxyType(lower(part));
            if (!spec.label)
                fail("unknown type " + std::string(part) + " (http, https, socks4 or socks5)");
        }
        sources.push_back(std::move(spec));
    }
    return sources;
}

const std::vector<SourceSpec>& defaultSources()
{
    // Lists whose maintainers state a refresh rhythm of a day or less; the README names them with
    // their hosts, formats, terms and how each was judged alive. A list can still stop changing
    // without notice: the engine marks a source whose content stays the same, or whose candidates
    // never work, as stale and fetches it once a day. A list kept on GitHub is also read through
    // jsDelivr's two CDN names, which answer where raw.githubusercontent.com cannot be reached;
    // the lists kept off GitHub are the plain-text exports of two free list sites.
    struct GitHubList
    {
        const char* repository; // OWNER/REPO
        const char* branch;
        const char* path;
        const char* label; // empty: the lines carry their types, or there is none
    };
    static constexpr GitHubList OnGitHub[] = {
        {"TheSpeedX/PROXY-List", "master", "http.txt", "http"},
        {"TheSpeedX/PROXY-List", "master", "socks4.txt", "socks4"},
        {"TheSpeedX/PROXY-List", "master", "socks5.txt", "socks5"},
        {"monosans/proxy-list", "main", "proxies/http.txt", "http"},
        {"monosans/proxy-list", "main", "proxies/socks4.txt", "socks4"},
        {"monosans/proxy-list", "main", "proxies/socks5.txt", "socks5"},
        {"proxifly/free-proxy-list", "main", "proxies/all/data.txt", ""},
        {"vakhov/fresh-proxy-list", "master", "http.txt", "http"},
        {"vakhov/fresh-proxy-list", "master", "socks4.txt", "socks4"},
        {"vakhov/fresh-proxy-list", "master", "socks5.txt", "socks5"},
    };
    static constexpr const char* OffGitHub[] = {
        "https://api.proxyscrape.com/v2/?request=displayproxies&protocol=http&timeout=10000"
        "&country=all&ssl=all&anonymity=all http",
        "https://api.proxyscrape.com/v2/?request=displayproxies&protocol=socks4&timeout=10000"
        "&country=all socks4",
        "https://api.proxyscrape.com/v2/?request=displayproxies&protocol=socks5&timeout=10000"
        "&country=all socks5",
        "https://spys.me/proxy.txt http",
        "https://spys.me/socks.txt socks5",
    };
    static const std::vector<SourceSpec> sources = [] {
        std::string text;
        for (const char* line : InMainlandChina)
            text += std::string(line) + "\n";
        for (const GitHubList& list : OnGitHub) {
            const std::string repository = list.repository, branch = list.branch, path = list.path;
            text += "https://raw.githubusercontent.com/" + repository + "/" + branch + "/" + path;
            for (const char* cdn : {"cdn", "fastly"})
                text += " https://" + std::string(cdn) + ".jsdelivr.net/gh/" + repository + "@" +
                        branch + "/" + path;
            text += " " + std::string(list.label) + "\n";
        }
        for (const char* line : OffGitHub)
            text += std::string(line) + "\n";
        return parseSources(text);
    }();
    return sources;
}

std::uint64_t candidatesHash(const std::vector<Candidate>& candidates)
{
    // FNV-1a, 64 bits: stable across runs, unlike std::hash.
    std::uint64_t hash = 0xcbf29ce484222325;
    const auto add = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 0x100000001b3;
    };
    for (const Candidate& c : candidates) {
        for (char ch : c.address)
            add(static_cast<unsigned char>(ch));
        add(':');
        add(static_cast<unsigned char>(c.port >> 8));
        add(static_cast<unsigned char>(c.port & 0xff));
        add(static_cast<unsigned char>(c.type));
    }
    return hash;
}

std::vector<Candidate> extractCandidates(std::string_view text, std::optional<ProxyType> label,
                                         std::size_t max)
{
    Collector out(max, label);
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && !out.full()) {
        if (!asciiDigit(text[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        const bool found = readAddressAndPort(text, i, address, port);
        if (!found) {
            // Skip the rest of this run of digits and dots, so that no address is read out of
            // the middle of a longer one ("1.2.3.4.5:80" holds none).
            i = start;
            while (i < n && (asciiDigit(text[i]) || text[i] == '.'))
                ++i;
            continue;
        }
        const Prefix prefix = prefixBefore(text, start);
        if (prefix.present && !prefix.known)
            continue;
        if (prefix.present)
            out.keep(address, port, prefix.type);
        else
            out.keepAll(address, port, 0);
    }
    // Then the pages that keep the address and the port apart: table rows and objects.
    FieldReader(text, out).run();
    return out.candidates();
}

} // namespace tessivar::service
