#pragma once

#include "CandidateReading.h"
#include "ServiceLimits.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessivar::service::reading {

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

    // Reads the whole text, or until the collector is full.
    void run();

private:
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
    std::size_t tag(std::size_t i);

    // The '>' that ends a tag opened at i, within limits::MaxTagBytes. The next '>' is remembered,
    // so that a page of '<' without '>' is not searched again from each of them.
    std::size_t tagEnd(std::size_t i);

    std::size_t notATag(std::size_t i);

    // Inside a script or a style, only its end tag counts.
    std::size_t rawEnd(std::size_t i);

    // At '&' in a cell: an entity (&nbsp;, &#160;, &amp; ...) stands for a blank.
    std::size_t entity(std::size_t i);

    void beginCell();

    // Blanks inside a cell count as one, and none at its ends.
    // Returns where reading goes on: past c.
    std::size_t cellChar(char c, std::size_t i);

    void cellChar(char c);

    void endCell();

    // The row's pairs, with the protocols it named: a protocol cell may follow the port's.
    void endRow();

    void flushPairs();

    // ---- Objects

    Object* object();
    void open();
    void close();

    std::size_t skipBlanks(std::size_t i) const;

    // The end of the string whose quote is at i: true with `end` at its closing quote, or false
    // with `end` where the reading stopped (never before i + 1). In a page with markup, a
    // string in the page's text (not a script's) does not reach across a tag.
    bool closingQuote(std::size_t i, std::size_t& end) const;

    // At a quote inside an object: a key and its value, or a value alone (an element of an
    // array, say, which may name a protocol).
    std::size_t quoted(std::size_t i);

    // After '{' or ',': a key without quotes, as a script's object literal writes it.
    std::size_t bareKey(std::size_t i);

    static Key keyOf(std::string_view name);

    // The value after a key's colon: a string or a number is read; anything else is left to the
    // main loop.
    std::size_t value(Key key, std::size_t i);

    static void take(Object& o, Key key, std::string_view text);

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

} // namespace tessivar::service::reading
