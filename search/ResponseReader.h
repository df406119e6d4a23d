#pragma once

#include "BodyBuffer.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar {

// Where an answer's bytes come from: a connection, or a piece of memory.
class ByteSource
{
public:
    virtual ~ByteSource() = default;
    // Reads at least one byte and at most size into data; 0 once the stream has ended. A failure
    // is raised as one of the project's errors.
    virtual std::size_t readSome(char* data, std::size_t size) = 0;
};

// One head of an answer: its status line as received and its header fields in order, folded
// continuation lines joined to the field they continue.
struct ResponseHead
{
    std::string statusLine;
    int status = -1; // -1 when the status line holds no number
    std::vector<std::pair<std::string, std::string>> headers;

    // The first field of that name (any letter case), or nullptr.
    const std::string* find(std::string_view name) const;
    // Whether a field of that name lists token among its comma-separated values.
    bool says(std::string_view name, std::string_view token) const;
};

// Interim answers come before the final one and are skipped; 101 is final, as it ends HTTP on
// the connection.
bool isInterim(int status);

// Reads answers from a byte source: heads, then bodies by the message-length rules (chunked,
// Content-Length, or up to the end of the stream). Every bound of Limits.h that concerns the
// answer's bytes holds here: line length, all heads of one exchange together, body size. A
// reader serves one exchange; bytes it read past the answer stay unread in it.
class ResponseReader final
{
public:
    explicit ResponseReader(ByteSource& source);

    // Reads one head. Raises EIdConnClosedGracefully when the stream ends before its empty line,
    // EIdReadLnMaxLineLengthExceeded and EResponseTooLarge past the bounds.
    ResponseHead readHead();

    // Appends the body of the answer with that head to out; out holds no more than what was
    // received. Returns false when the stream ended before the length that Content-Length
    // declared. Raises EResponseTooLarge past the body bound, EMalformedAnswer for a chunked body
    // that cannot be read or differing Content-Length values, EIdConnClosedGracefully when the
    // stream ends inside a chunked body.
    bool readBody(const ResponseHead& head, BodyBuffer& out);
    // Reads the body as readBody does and keeps none of it.
    bool skipBody(const ResponseHead& head);

    // Whether the source has reported the end of the stream.
    bool streamEnded() const { return m_ended; }
    // Whether bytes were received past what has been read so far.
    bool hasUnreadBytes() const { return m_begin != m_end; }

private:
    bool readLine(std::string& line, bool countsAsHead);
    bool fill();
    std::size_t readInto(std::span<char> room);
    template <class Sink> bool readFramedBody(const ResponseHead& head, Sink& sink);
    template <class Sink> void readChunked(Sink& sink);

    ByteSource& m_source;
    // Bytes received ahead of the reading position: [m_begin, m_end) of m_in.
    std::string m_in;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::size_t m_headBytes = 0;
    bool m_ended = false;
};

} // namespace tessivar
