#include "ResponseReader.h"

#include "Errors.h"
#include "Limits.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    std::size_t readSome(char* data, std::size_t size) override
    {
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
    std::string body;
    EXPECT_TRUE(reader.readBody(head, body));
    return body;
}

TEST(ResponseReaderTest, AnswerSplitAtEveryOffsetGivesTheSameBody)
{
    const std::string answer = "HTTP/1.1 103 Early Hints\r\nLink: <a>\r\n\r\n"
                               "HTTP/1.1 200 OK\nTransfer-Encoding:\r\n chunked\r\n\r\n"
                               "b\r\n1.2.3.4:80\n\r\n"
                               "E;x=y\r\n5.6.7.8:3128\r\n\r\n"
                               "0\r\nTrailer: t\r\n\r\n";
    for (std::size_t split = 1; split < answer.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        PieceSource source(answer, {split, answer.size()});
        ResponseReader reader(source);
        EXPECT_EQ(finalBody(reader), "1.2.3.4:80\n5.6.7.8:3128\r\n");
        EXPECT_FALSE(reader.hasUnreadBytes());
    }
}

TEST(ResponseReaderTest, ByteByByteReadsKeepTheBytesAfterTheAnswer)
{
    PieceSource source("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP", {1});
    ResponseReader reader(source);
    EXPECT_EQ(finalBody(reader), "abc");
    EXPECT_FALSE(reader.streamEnded());
    EXPECT_FALSE(reader.hasUnreadBytes()) << "nothing past the body was read one byte at a time";

    PieceSource whole("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP", {100});
    ResponseReader ahead(whole);
    EXPECT_EQ(finalBody(ahead), "abc");
    EXPECT_TRUE(ahead.hasUnreadBytes());
}

TEST(ResponseReaderTest, BodyToTheEndStopsOneBytePastTheBound)
{
    std::string answer = "HTTP/1.1 200 OK\r\n\r\n";
    answer.resize(answer.size() + limits::MaxBodyBytes + 10, '1');
    PieceSource source(answer, {1 << 20});
    ResponseReader reader(source);
    const ResponseHead head = reader.readHead();
    std::string body = "kept";
    EXPECT_THROW(reader.readBody(head, body), EResponseTooLarge);
    EXPECT_LE(body.size(), 4 + limits::MaxBodyBytes + 1) << "no more than was received";
}

} // namespace
} // namespace tessivar
