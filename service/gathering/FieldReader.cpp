#include "FieldReader.h"

#include "AsciiText.h"

#include <algorithm>

namespace tessivar::service::reading {

namespace {

// What outside a cell starts something.
constexpr auto Special = [] {
    std::array<bool, 256> special{};
    for (unsigned char c : std::string_view("<{},\"'"))
        special[c] = true;
    return special;
}();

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

} // namespace

void FieldReader::run()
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

// At '<': a tag, a comment, or a character of the text. Returns where reading goes on.
std::size_t FieldReader::tag(std::size_t i)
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
std::size_t FieldReader::tagEnd(std::size_t i)
{
    if (m_nextGt != std::string_view::npos && m_nextGt <= i)
        m_nextGt = m_text.find('>', i);
    if (m_nextGt == std::string_view::npos || m_nextGt - i > limits::MaxTagBytes)
        return std::string_view::npos;
    return m_nextGt;
}

std::size_t FieldReader::notATag(std::size_t i)
{
    if (m_inCell)
        cellChar('<');
    return i + 1;
}

// Inside a script or a style, only its end tag counts.
std::size_t FieldReader::rawEnd(std::size_t i)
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
std::size_t FieldReader::entity(std::size_t i)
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

void FieldReader::beginCell()
{
    m_inCell = true;
    m_cellLength = 0;
    m_cellTooLong = false;
    m_blankPending = false;
}

// Blanks inside a cell count as one, and none at its ends.
// Returns where reading goes on: past c.
std::size_t FieldReader::cellChar(char c, std::size_t i)
{
    cellChar(c);
    return i + 1;
}

void FieldReader::cellChar(char c)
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

void FieldReader::endCell()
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
void FieldReader::endRow()
{
    flushPairs();
    m_rowTypes = 0;
    m_afterAddress = false;
}

void FieldReader::flushPairs()
{
    for (std::size_t p = 0; p < m_pairCount; ++p)
        m_out.keepAll(m_pairs[p].address, m_pairs[p].port, m_rowTypes);
    m_pairCount = 0;
}

FieldReader::Object* FieldReader::object()
{
    return m_depth > 0 && m_overflow == 0 ? &m_objects[m_depth - 1] : nullptr;
}

void FieldReader::open()
{
    if (m_depth < limits::MaxObjectDepth && m_overflow == 0)
        m_objects[m_depth++] = Object{};
    else
        ++m_overflow;
}

void FieldReader::close()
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

std::size_t FieldReader::skipBlanks(std::size_t i) const
{
    while (i < m_text.size() && asciiSpace(m_text[i]))
        ++i;
    return i;
}

// The end of the string whose quote is at i: true with `end` at its closing quote, or false
// with `end` where the reading stopped (never before i + 1). In a page with markup, a
// string in the page's text (not a script's) does not reach across a tag.
bool FieldReader::closingQuote(std::size_t i, std::size_t& end) const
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
std::size_t FieldReader::quoted(std::size_t i)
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
std::size_t FieldReader::bareKey(std::size_t i)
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

FieldReader::Key FieldReader::keyOf(std::string_view name)
{
    if (iequals(name, "ip") || iequals(name, "host") || iequals(name, "addr"))
        return Key::Address;
    if (iequals(name, "port"))
        return Key::Port;
    return Key::Other;
}

// The value after a key's colon: a string or a number is read; anything else is left to the
// main loop.
std::size_t FieldReader::value(Key key, std::size_t i)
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

void FieldReader::take(Object& o, Key key, std::string_view text)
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

} // namespace tessivar::service::reading
