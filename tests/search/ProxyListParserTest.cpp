/*
 * Checks which lines ExtractProxyEntries takes from a list body, first against a hand-written
 * table and then against a slow reference scan of pseudo-random bodies. Both tests go through
 * extract, which turns the result into strings that compare with the expected vector. In these
 * cases an entry is a whole line that follows a line feed, starts with a digit and ends in a line
 * feed.
 */
#include "ProxyListParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tessivar::ExtractProxyEntries;

struct ParserCase
{
    const char* name;
    std::string body;
    std::vector<std::string> entries;
};

std::vector<std::string> extract(std::string_view body)
{
    std::vector<std::string> out;
    for (std::string_view entry : ExtractProxyEntries(body)) {
        out.emplace_back(entry);
    }
    return out;
}

class ProxyListParserTest : public testing::TestWithParam<ParserCase>
{
};

TEST_P(ProxyListParserTest, YieldsTheEntriesInBodyOrder)
{
    EXPECT_EQ(extract(GetParam().body), GetParam().entries);
}

using namespace std::string_literals;

// BytesAreNotDecoded needs the s literals, which carry their length: a plain literal would end at
// the zero byte and lose the closing line feed.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ProxyListParserTest,
    testing::Values(
        ParserCase{"Empty", "", {}}, ParserCase{"SingleDigitLineWithoutLineFeed", "1.2.3.4:80", {}},
        ParserCase{"SingleDigitLineWithLineFeed", "1.2.3.4:80\n", {}},
        ParserCase{"FirstLineIsNeverAnEntry",
                   "1.1.1.1:1\n2.2.2.2:2\n3.3.3.3:3\n",
                   {"2.2.2.2:2", "3.3.3.3:3"}},
        ParserCase{"CarriageReturnStays",
                   "Proxies\r\n1.1.1.1:1\r\n2.2.2.2:2\r\n",
                   {"1.1.1.1:1\r", "2.2.2.2:2\r"}},
        ParserCase{"LastLineWithoutLineFeedIsDropped",
                   "head\n1.1.1.1:1\n2.2.2.2:2\n3.3.3.3:3",
                   {"1.1.1.1:1", "2.2.2.2:2"}},
        ParserCase{"IndentedDigitLine", "head\n 1.1.1.1:1\n\t2.2.2.2:2\n", {}},
        ParserCase{"WholeLineWithTrailingText",
                   "head\n1.1.1.1:1 HTTP anonymous  \n",
                   {"1.1.1.1:1 HTTP anonymous  "}},
        ParserCase{"DuplicatesKept", "head\n1.1.1.1:1\n1.1.1.1:1\n", {"1.1.1.1:1", "1.1.1.1:1"}},
        ParserCase{
            "NonDigitLinesPassedOver", "head\nx1.1.1.1\n\n\r\n#2\n5\n:9\n/0\n9x\n", {"5", "9x"}},
        ParserCase{"DigitsLaterInALineStartNothing", "head\nport 8080\nip 1.2.3.4\n", {}},
        ParserCase{"EmptyFirstLine", "\n0\n", {"0"}}, ParserCase{"OnlyLineFeeds", "\n\n\n", {}},
        ParserCase{"BytesAreNotDecoded", "h\n1\xff\xfe\x00z\n"s, {"1\xff\xfe\x00z"s}},
        ParserCase{"CarriageReturnOnlyLineEndsAreOneLine", "head\r1.1.1.1\r2.2.2.2\r", {}}),
    [](const testing::TestParamInfo<ParserCase>& info) { return std::string(info.param.name); });

// Every line after a line feed is examined on its own, whatever the lines around it hold.
TEST(ProxyListParser, MatchesAByteByByteReadingOnGeneratedBodies)
{
    const std::string alphabet = "0123456789\n\r x:";
    std::uint32_t seed = 12345;
    for (int round = 0; round < 500; ++round) {
        std::string body;
        const int length = static_cast<int>(seed % 300); // several 64-byte blocks
        for (int i = 0; i < length; ++i) {
            // Unsigned arithmetic wraps, so the fixed seed gives the same bodies on each run. The
            // index uses the upper bits because the low bits of such a generator repeat quickly.
            seed = seed * 1103515245u + 12345u;
            body += alphabet[(seed >> 16) % alphabet.size()];
        }
        // With a length of 0 the loop above leaves seed unchanged; without this step all later
        // bodies would then be empty too.
        seed = seed * 1103515245u + 12345u;

        std::vector<std::string> expected;
        bool taking = false;
        std::string pending;
        // In "x\n12\n3" the 1 at index 2 follows a line feed and starts an entry, the line feed at
        // index 4 pushes "12", and the final 3 stays in pending and is dropped.
        for (std::size_t i = 0; i < body.size(); ++i) {
            const char c = body[i];
            if (c >= '0' && c <= '9' && i > 0 && body[i - 1] == '\n') {
                taking = true;
            }
            if (c == '\n') {
                taking = false;
            }
            if (taking) {
                pending += c;
            } else if (!pending.empty()) {
                expected.push_back(pending);
                pending.clear();
            }
        }
        ASSERT_EQ(extract(body), expected) << "body: " << testing::PrintToString(body);
    }
}

} // namespace
