/*
 * Checks that console output keeps its bytes, apart from text that is deliberately escaped.
 * GatherWriter runs against a fake writev that takes a limited number of bytes a call.
 * ConsoleWindow writes to a memory file that is read back and compared. A table of texts covers
 * escapeControls. The fake keeps its record in static members, so a test must reset them before it
 * writes.
 */
#include "ConsoleWindow.h"

#include "GatherWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace tessivar::cli {
namespace {

// A writev that takes at most TakeAtMost bytes a call and keeps what it took.
struct FakeWritev
{
    // Static because writev is handed over as a plain function, with no object to carry its state.
    static inline std::string taken;
    static inline std::size_t takeAtMost = 0;
    static inline int mostPieces = 0;

    // Stops short as a real writev may, even inside a piece. With takeAtMost 7 and the pieces "0",
    // "1:", "2::", "3:::" it takes 1+2+3 bytes and one of the fourth, and returns 7.
    static ssize_t writev(int, const iovec* pieces, int count)
    {
        mostPieces = std::max(mostPieces, count);
        std::size_t room = takeAtMost;
        for (int i = 0; i < count && room > 0; ++i) {
            const std::size_t n = std::min(room, pieces[i].iov_len);
            taken.append(static_cast<const char*>(pieces[i].iov_base), n);
            room -= n;
        }
        return static_cast<ssize_t>(takeAtMost - room);
    }
};

class GatherWriterTest : public ::testing::TestWithParam<std::size_t>
{
};

TEST_P(GatherWriterTest, EveryPieceArrivesInOrderWhateverEachWriteTakes)
{
    FakeWritev::taken.clear();
    FakeWritev::takeAtMost = GetParam();
    FakeWritev::mostPieces = 0;
    // More pieces than one batch holds, of differing sizes, so that batches fill and writes
    // stop mid-piece.
    std::vector<std::string> pieces;
    std::string expected;
    for (int i = 0; i < 2 * IOV_MAX + 7; ++i) {
        pieces.push_back(std::to_string(i) + std::string(static_cast<std::size_t>(i % 5), ':'));
        expected += pieces.back();
    }
    GatherWriter writer(1, &FakeWritev::writev);
    // All strings exist before the first add, so the vector cannot grow and move bytes that the
    // writer may still point at.
    for (const std::string& piece : pieces)
        writer.add(piece.data(), piece.size());
    writer.flush();
    // Compared as a bool so that a failure prints two sizes, not both long texts.
    EXPECT_TRUE(FakeWritev::taken == expected)
        << "got " << FakeWritev::taken.size() << " of " << expected.size() << " bytes";
    // A real writev refuses more than IOV_MAX pieces, but the fake does not, so the limit needs
    // its own check.
    EXPECT_LE(FakeWritev::mostPieces, IOV_MAX);
}

INSTANTIATE_TEST_SUITE_P(WriteSizes, GatherWriterTest, ::testing::Values(1u << 30, 7u, 1u),
                         [](const auto& info) {
                             return info.param == 1u << 30 ? std::string("Whole")
                                                           : "AtMost" + std::to_string(info.param);
                         });

// Output written to a file in memory, read back.
class ConsoleOutput
{
public:
    ConsoleOutput() : m_fd(memfd_create("console", 0)) {}
    ~ConsoleOutput() { close(m_fd); }
    int fd() const { return m_fd; }
    std::string text() const
    {
        // lseek gives the size and leaves the offset at the end, so later writes still append;
        // pread does not move it.
        std::string text(static_cast<std::size_t>(lseek(m_fd, 0, SEEK_END)), '\0');
        EXPECT_EQ(pread(m_fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        return text;
    }

private:
    int m_fd;
};

TEST(ConsoleWindowTest, EntriesFromAnAnswerLeaveAsTheyCameWithOneLineFeedEach)
{
    // Runs of neighbouring entries broken by lines that are no entries, in one buffer.
    std::string body = "heading\n";
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        const std::string entry = std::to_string(i) + ".0.0.1:80" + (i % 3 ? "" : "\r");
        body += entry + "\n";
        expected += entry + "\n";
        if (i % 7 == 0)
            body += "x\n";
    }
    std::vector<std::string_view> entries;
    std::size_t start = body.find('\n') + 1;
    while (start < body.size()) {
        const std::size_t end = body.find('\n', start);
        // The views leave out the line feed but keep a carriage return, and an "x" line leaves a
        // gap between neighbours.
        if (body[start] != 'x')
            entries.emplace_back(body.data() + start, end - start);
        start = end + 1;
    }
    ConsoleOutput out;
    // Both descriptors are the same file, so a stray byte on either would break the comparison.
    ConsoleWindow window(out.fd(), out.fd());
    window.appendEntries(entries);
    EXPECT_TRUE(out.text() == expected);
    EXPECT_EQ(window.lineCount(), 3000);
}

struct EscapeCase
{
    const char* name;
    std::string text;
    std::string shown;
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase>
{
};

TEST_P(EscapeTest, ControlCharactersAreShownNotObeyed)
{
    EXPECT_EQ(escapeControls(GetParam().text), GetParam().shown);
}

// A carriage return is kept before a line feed and escaped alone. The C1 literal is split because
// "31" would otherwise be read as more hex digits of \x9b.
INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeTest,
    ::testing::Values(
        EscapeCase{"TerminalEscape", "HTTP/1.1 500 \x1b[31mred", "HTTP/1.1 500 \\x1b[31mred"},
        EscapeCase{"LoneCarriageReturnAndBell", "a\rb\x07\x7f", "a\\x0db\\x07\\x7f"},
        EscapeCase{"OwnLineBreakKept", "Socket Error # 10061\r\nConnection refused.",
                   "Socket Error # 10061\r\nConnection refused."},
        EscapeCase{"C1ControlInUtf8",
                   "a\xc2\x9b"
                   "31m",
                   "a\\xc2\\x9b31m"},
        EscapeCase{"ChineseUntouched", "因网络原因，搜索失败", "因网络原因，搜索失败"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessivar::cli
