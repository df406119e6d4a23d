/*
 * Plays canned HTTP answers from memory into a ResponseReader and checks the body, the bytes left
 * over and the size bound. PieceSource sets how much each read may return, so an answer can be cut
 * at a chosen place without a socket. The calls follow a fixed order: readHead until the head is
 * final, readBody with that head, then the questions about unread bytes and the stream's end.
 */
#include "ResponseReader.h"

#include "Errors.h"
#include "Limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace tessivar {
namespace {

// Plays bytes from memory in pieces of the given sizes (the last size repeats).
class PieceSource final : public ByteSource
{
public:
    PieceSource(std::string bytes, std::vector<std::size_t> pieces)
        : m_bytes(std::move(bytes)), m_pieces(std::move(pieces))
    {
    }
    // Returns 0 once the bytes run out, which the reader takes as the end of the stream.
    std::size_t readSome(char* data, std::size_t size) override
    {
        // The index sticks at the last entry, so {1} gives single bytes for ever. The list must
        // not be empty, or size() - 1 wraps around and the index is out of bounds.
        const std::size_t piece = m_pieces[std::min(m_reads++, m_pieces.size() - 1)];
        const std::size_t n = std::min({size, piece, m_bytes.size() - m_position});
        m_bytes.copy(data, n, m_position);
        m_position += n;
        return n;
    }

private:
    std::string m_bytes;
    std::vector<std::size_t> m_pieces;
    std::size_t m_position = 0;
    std::size_t m_reads = 0;
};

// The final head's body as the client reads it, interim heads skipped.
std::string finalBody(ResponseReader& reader)
{
    ResponseHead head;
    do
        head = reader.readHead();
    while (isInterim(head.status));
    BodyBuffer body;
    EXPECT_TRUE(reader.readBody(head, body));
    // Copied out because the view points into the local buffer, which dies on return.
    return std::string(body.view());
}

struct FramingCase
{
    const char* name;
    std::string answer;
};

class SplitAnswerTest : public testing::TestWithParam<FramingCase>
{
};

// Each framing reads into the buffer its own way: chunk by chunk, into room reserved once for
// the declared length, or into room that grows until the stream ends.
TEST_P(SplitAnswerTest, AnswerSplitAtEveryOffsetGivesTheSameBody)
{
    const std::string& answer = GetParam().answer;
    // A first piece of 0 bytes would look like the end of the stream, and one of the full size
    // would split nothing, so both ends are left out.
    for (std::size_t split = 1; split < answer.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        PieceSource source(answer, {split, answer.size()});
        ResponseReader reader(source);
        EXPECT_EQ(finalBody(reader), "1.2.3.4:80\n5.6.7.8:3128\r\n");
        // Nothing follows the answer, so the chunked case must also have consumed the last chunk,
        // its trailer and the closing blank line.
        EXPECT_FALSE(reader.hasUnreadBytes());
    }
}

// The body is 11 + 14 = 25 bytes, hence chunk sizes b and E and the length 25. The second chunk's
// data ends in its own line end, so two follow each other there. The chunked head also mixes in a
// bare line feed, a folded header and a chunk extension.
INSTANTIATE_TEST_SUITE_P(
    Framings, SplitAnswerTest,
    testing::Values(FramingCase{"Chunked", "HTTP/1.1 103 Early Hints\r\nLink: <a>\r\n\r\n"
                                           "HTTP/1.1 200 OK\nTransfer-Encoding:\r\n chunked\r\n\r\n"
                                           "b\r\n1.2.3.4:80\n\r\n"
                                           "E;x=y\r\n5.6.7.8:3128\r\n\r\n"
                                           "0\r\nTrailer: t\r\n\r\n"},
                    FramingCase{"ContentLength", "HTTP/1.1 103 Early Hints\r\n\r\n"
                                                 "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n"
                                                 "1.2.3.4:80\n5.6.7.8:3128\r\n"},
                    FramingCase{"ToTheEnd", "HTTP/1.1 200 OK\r\n\r\n1.2.3.4:80\n5.6.7.8:3128\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the framing, the body goes after what the buffer held, however often the room for it
// has to grow on the way.
TEST(ResponseReaderTest, BodyIsAppendedToWhatTheBufferHeld)
{
    std::string body;
    for (int i = 0; body.size() < 3 * 1024 * 1024; ++i)
        body += std::to_string(i % 256) + ".0.0.1:" + std::to_string(i) + "\n";
    std::string chunked;
    for (std::size_t at = 0; at < body.size(); at += 100'000) {
        const std::string piece = body.substr(at, 100'000);
        char size[32];
        // Chunk sizes are hexadecimal: a full piece of 100,000 bytes is announced as 186a0, and
        // the last piece is usually shorter.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    const std::string answers[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        "HTTP/1.1 200 OK\r\n\r\n" + body,
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n"};
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer.substr(0, answer.find("\r\n\r\n")));
        PieceSource source(answer, {4096, 70'000, 1 << 20});
        ResponseReader reader(source);
        const ResponseHead head = reader.readHead();
        BodyBuffer buffer("kept");
        EXPECT_TRUE(reader.readBody(head, buffer));
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of body.
        EXPECT_TRUE(buffer.view() == "kept" + body);
    }
}

TEST(ResponseReaderTest, ByteByByteReadsKeepTheBytesAfterTheAnswer)
{
    PieceSource source("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP", {1});
    ResponseReader reader(source);
    EXPECT_EQ(finalBody(reader), "abc");
    EXPECT_FALSE(reader.streamEnded());
    EXPECT_FALSE(reader.hasUnreadBytes()) << "nothing past the body was read one byte at a time";

    // Here one read may return the whole answer, so the four bytes after the body can already be
    // in the reader and must be reported, not dropped.
    PieceSource whole("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP", {100});
    ResponseReader ahead(whole);
    EXPECT_EQ(finalBody(ahead), "abc");
    EXPECT_TRUE(ahead.hasUnreadBytes());
}

TEST(ResponseReaderTest, BodyToTheEndStopsOneBytePastTheBound)
{
    std::string answer = "HTTP/1.1 200 OK\r\n\r\n";
    // Ten bytes beyond the bound leave the reader room to overrun it, so stopping after one is its
    // own doing.
    answer.resize(answer.size() + limits::MaxBodyBytes + 10, '1');
    PieceSource source(answer, {1 << 20});
    ResponseReader reader(source);
    const ResponseHead head = reader.readHead();
    BodyBuffer body("kept");
    EXPECT_THROW(reader.readBody(head, body), EResponseTooLarge);
    // The 4 is the length of "kept", which was in the buffer before the answer.
    EXPECT_LE(body.size(), 4 + limits::MaxBodyBytes + 1) << "no more than was received";
}

} // namespace
} // namespace tessivar
