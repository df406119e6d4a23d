#include "ResponseReader.h"

#include "AsciiText.h"
#include "Errors.h"
#include "Limits.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <sys/mman.h>

namespace tessivar {

namespace {

// The read-ahead buffer's size: several heads' worth, and far more than the longest line.
constexpr std::size_t ReadAheadSize = std::size_t{64} * 1024;
// A body is read straight into its buffer in pieces up to this size.
constexpr std::size_t BodyReadSize = std::size_t{256} * 1024;
// A body whose length is not declared gets this much room first, then twice as much each time.
constexpr std::size_t FirstRoom = std::size_t{16} * 1024;
// A body that is skipped passes through a buffer of this size.
constexpr std::size_t DiscardSize = std::size_t{64} * 1024;

static_assert(ReadAheadSize > 2 * limits::MaxLineLength);

[[noreturn]] void bodyTooLarge()
{
    throw EResponseTooLarge("The answer is too large: its body exceeds the limit of " +
                            std::to_string(limits::MaxBodyBytes >> 20) + " MiB.");
}

[[noreturn]] void headTooLarge()
{
    throw EResponseTooLarge("The answer is too large: its headers exceed the limit of " +
                            std::to_string(limits::MaxHeadBytes >> 20) + " MiB.");
}

[[noreturn]] void badChunk()
{
    throw EMalformedAnswer("The answer's chunked body is malformed.");
}

// A list of tens of megabytes costs more in page faults than in copying: on a buffer that large,
// ask for huge pages (ignored where the system has none to give).
void adviseLargeBuffer(BodyBuffer& buffer)
{
    constexpr std::size_t HugePage = std::size_t{2} << 20;
    if (buffer.capacity() < 2 * HugePage)
        return;
    char* const start = buffer.data();
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t skip = (HugePage - address % HugePage) % HugePage;
    const std::size_t length = (buffer.capacity() - skip) / HugePage * HugePage;
    if (length > 0)
        ::madvise(start + skip, length, MADV_HUGEPAGE);
}

// Whether a comma-separated header value names token (any case, blanks ignored).
bool namesToken(std::string_view value, std::string_view token)
{
    while (true) {
        const std::size_t comma = value.find(',');
        if (iequals(trim(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            return false;
        value = value.substr(comma + 1);
    }
}

// The status code: the word after the status line's first blank, as a decimal number; -1 when
// there is none.
int statusCodeOf(std::string_view statusLine)
{
    const std::size_t blank = statusLine.find(' ');
    if (blank == std::string_view::npos)
        return -1;
    std::string_view word = statusLine.substr(blank + 1);
    word = word.substr(0, word.find(' '));
    int code = -1;
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), code);
    if (word.empty() || word.size() > 9 || ec != std::errc() || ptr != word.data() + word.size() ||
        word.front() == '-' || word.front() == '+')
        return -1;
    return code;
}

bool allDigits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The length Content-Length declares; nothing when there is none or it is not a number. Every
// value of every Content-Length field must agree: otherwise the answer's length is unknowable.
std::optional<unsigned long long> declaredLength(const ResponseHead& head)
{
    std::optional<std::string_view> first;
    for (const auto& [name, value] : head.headers) {
        if (!iequals(name, "Content-Length"))
            continue;
        std::string_view rest = value;
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view item = trim(rest.substr(0, comma));
            if (!item.empty()) {
                if (!first)
                    first = item;
                else if (item != *first)
                    throw EMalformedAnswer("The answer's length is unknowable: its "
                                           "Content-Length values differ.");
            }
            if (comma == std::string_view::npos)
                break;
            rest = rest.substr(comma + 1);
        }
    }
    if (!first || !allDigits(*first))
        return std::nullopt;
    unsigned long long length = 0;
    const auto [ptr, ec] = std::from_chars(first->data(), first->data() + first->size(), length);
    if (ec != std::errc())
        return std::numeric_limits<unsigned long long>::max();
    return length;
}

// Answers that carry no body whatever their headers say.
bool hasNoBody(int status)
{
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Body bytes go to the end of the caller's buffer, read into its uninitialised room: a declared
// length is reserved once, so the body never moves; otherwise the room doubles as it fills.
class BufferSink final
{
public:
    explicit BufferSink(BodyBuffer& out) : m_out(out), m_start(out.size()) {}

    std::size_t received() const { return m_out.size() - m_start; }

    void expect(std::size_t length)
    {
        m_out.reserve(m_out.size() + length);
        adviseLargeBuffer(m_out);
    }
    // At most want bytes of room, never none.
    std::span<char> room(std::size_t want)
    {
        if (m_out.spare().size() < want) {
            // The callers never want past one byte over the body bound; doubling stops there.
            const std::size_t bound = m_start + limits::MaxBodyBytes + 1;
            m_out.reserve(std::max(m_out.size() + std::min(want, FirstRoom),
                                   std::min(2 * m_out.capacity(), bound)));
            adviseLargeBuffer(m_out);
        }
        const std::span<char> spare = m_out.spare();
        return spare.first(std::min(want, spare.size()));
    }
    void commit(std::size_t n) { m_out.commit(n); }

private:
    BodyBuffer& m_out;
    std::size_t m_start;
};

// Body bytes are counted and dropped.
class DiscardSink final
{
public:
    DiscardSink() : m_buffer(DiscardSize, '\0') {}
    std::size_t received() const { return m_received; }
    void expect(std::size_t) {}
    std::span<char> room(std::size_t want)
    {
        return {m_buffer.data(), std::min(want, DiscardSize)};
    }
    void commit(std::size_t n) { m_received += n; }

private:
    std::string m_buffer;
    std::size_t m_received = 0;
};

} // namespace

const std::string* ResponseHead::find(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (iequals(key, name))
            return &value;
    return nullptr;
}

bool ResponseHead::says(std::string_view name, std::string_view token) const
{
    for (const auto& [key, value] : headers)
        if (iequals(key, name) && namesToken(value, token))
            return true;
    return false;
}

bool isInterim(int status)
{
    return status >= 100 && status < 200 && status != 101;
}

ResponseReader::ResponseReader(ByteSource& source) : m_source(source) {}

ResponseHead ResponseReader::readHead()
{
    ResponseHead head;
    if (!readLine(head.statusLine, true))
        throw EIdConnClosedGracefully();
    head.status = statusCodeOf(head.statusLine);
    std::string line;
    while (true) {
        if (!readLine(line, true))
            throw EIdConnClosedGracefully();
        if (line.empty())
            break;
        if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
            // A folded continuation of the field before.
            head.headers.back().second += ' ';
            head.headers.back().second += trim(line);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        head.headers.emplace_back(std::string(trim(std::string_view(line).substr(0, colon))),
                                  std::string(trim(std::string_view(line).substr(colon + 1))));
    }
    return head;
}

bool ResponseReader::readBody(const ResponseHead& head, BodyBuffer& out)
{
    BufferSink sink(out);
    return readFramedBody(head, sink);
}

bool ResponseReader::skipBody(const ResponseHead& head)
{
    DiscardSink sink;
    return readFramedBody(head, sink);
}

bool ResponseReader::readLine(std::string& line, bool countsAsHead)
{
    std::size_t scanned = 0;
    while (true) {
        const char* start = m_in.data() + m_begin;
        const std::size_t available = m_end - m_begin;
        const void* lf = std::memchr(start + scanned, '\n', available - scanned);
        if (lf != nullptr) {
            std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
            if (length > limits::MaxLineLength)
                throw EIdReadLnMaxLineLengthExceeded();
            if (countsAsHead) {
                m_headBytes += length + 1;
                if (m_headBytes > limits::MaxHeadBytes)
                    headTooLarge();
            }
            m_begin += length + 1;
            if (length > 0 && start[length - 1] == '\r')
                --length;
            line.assign(start, length);
            return true;
        }
        scanned = available;
        if (available > limits::MaxLineLength)
            throw EIdReadLnMaxLineLengthExceeded();
        if (!fill())
            return false;
    }
}

// Reads more after what is buffered; false at the end of the stream. A line never grows past
// the line bound, so the buffer keeps its first size and is never cleared again.
bool ResponseReader::fill()
{
    if (m_ended)
        return false;
    if (m_begin > 0) {
        std::memmove(m_in.data(), m_in.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    if (m_in.empty())
        m_in.resize(ReadAheadSize);
    const std::size_t n = m_source.readSome(m_in.data() + m_end, m_in.size() - m_end);
    if (n == 0) {
        m_ended = true;
        return false;
    }
    m_end += n;
    return true;
}

// Body bytes: what was read ahead first, otherwise one read straight into room.
std::size_t ResponseReader::readInto(std::span<char> room)
{
    if (m_begin != m_end) {
        const std::size_t n = std::min(room.size(), m_end - m_begin);
        std::memcpy(room.data(), m_in.data() + m_begin, n);
        m_begin += n;
        return n;
    }
    if (m_ended)
        return 0;
    const std::size_t n = m_source.readSome(room.data(), room.size());
    if (n == 0)
        m_ended = true;
    return n;
}

template <class Sink> bool ResponseReader::readFramedBody(const ResponseHead& head, Sink& sink)
{
    if (hasNoBody(head.status))
        return true;
    if (head.says("Transfer-Encoding", "chunked")) {
        readChunked(sink);
        return true;
    }
    const auto length = declaredLength(head);
    if (length) {
        if (*length > limits::MaxBodyBytes)
            bodyTooLarge();
        auto remaining = static_cast<std::size_t>(*length);
        sink.expect(remaining);
        while (remaining > 0) {
            const std::size_t n = readInto(sink.room(std::min(remaining, BodyReadSize)));
            if (n == 0)
                return false;
            sink.commit(n);
            remaining -= n;
        }
        return true;
    }
    // Up to the end of the stream; one byte past the bound is enough to know it was passed.
    while (true) {
        const std::size_t room = limits::MaxBodyBytes - sink.received() + 1;
        const std::size_t n = readInto(sink.room(std::min(room, BodyReadSize)));
        if (n == 0)
            return true;
        sink.commit(n);
        if (sink.received() > limits::MaxBodyBytes)
            bodyTooLarge();
    }
}

// The stream ending anywhere before the trailer's empty line ends the call.
template <class Sink> void ResponseReader::readChunked(Sink& sink)
{
    std::string line;
    while (true) {
        if (!readLine(line, false))
            throw EIdConnClosedGracefully();
        const std::string_view sizeText = trim(std::string_view(line).substr(0, line.find(';')));
        if (sizeText.empty())
            badChunk();
        unsigned long long size = 0;
        for (const char c : sizeText) {
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (asciiLower(c) >= 'a' && asciiLower(c) <= 'f')
                digit = asciiLower(c) - 'a' + 10;
            if (digit < 0)
                badChunk();
            size = size * 16 + static_cast<unsigned>(digit);
            if (size > limits::MaxBodyBytes)
                bodyTooLarge();
        }
        if (size == 0)
            break;
        while (size > 0) {
            const std::size_t room =
                std::min(limits::MaxBodyBytes - sink.received() + 1, BodyReadSize);
            const std::size_t n = readInto(
                sink.room(static_cast<std::size_t>(std::min<unsigned long long>(size, room))));
            if (n == 0)
                throw EIdConnClosedGracefully();
            sink.commit(n);
            if (sink.received() > limits::MaxBodyBytes)
                bodyTooLarge();
            size -= n;
        }
        if (!readLine(line, false))
            throw EIdConnClosedGracefully();
        if (!line.empty())
            badChunk();
    }
    // The trailer, up to its empty line.
    do {
        if (!readLine(line, true))
            throw EIdConnClosedGracefully();
    } while (!line.empty());
}

} // namespace tessivar
