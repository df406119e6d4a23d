/*
 * Runs runSearch against a fake window and a fake fetcher and checks both what the window ends up
 * showing and the order of the steps. A search clears the list, sets the status, disables the
 * button, fetches, then appends entries or shows a failure message, and enables the button again.
 * The window's log records its own calls, while the fetcher samples the button state to place the
 * request between disable and enable. A separate table checks emptyAnswerReason, which supplies
 * the reason shown when an answer holds no entries.
 */
#include "SearchCommand.h"

#include "Countries.h"
#include "Errors.h"
#include "Limits.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace tessivar;

// Ends right after "country=", so the expected address is this text plus the country code, as in
// Base + "DE".
const std::string Base = "http://list.test/proxy_list.txt?country=";

// A window that keeps its state in plain members and logs every operation, so that a test can
// check both the outcome and the order of the steps.
class FakeWindow final : public SearchWindow
{
public:
    int row = 0;
    std::string status = "Label1";
    std::vector<std::string> lines;
    bool searchEnabled = true;
    std::vector<std::string> log;
    std::vector<std::string> messages;
    std::vector<std::string> reasons;

    int selectedRow() const override { return row; }
    // Throws for an index outside CountryTable, -1 included; the test without a selected row
    // relies on this to stop the search.
    std::string rowText(int index) const override
    {
        if (index < 0 || index >= static_cast<int>(CountryTable.size())) {
            throw EListError(index);
        }
        return std::string(CountryTable[static_cast<std::size_t>(index)].displayName);
    }
    void setStatusText(const std::string& text) override
    {
        status = text;
        log.push_back("status");
    }
    void clearList() override
    {
        lines.clear();
        log.push_back("clear");
    }
    // Copies the text, since the views need not outlive the call. A call logs one "append" however
    // many entries it brings, so the log also shows whether the list arrived in one piece.
    void appendEntries(std::span<const std::string_view> entries) override
    {
        for (std::string_view entry : entries) {
            lines.emplace_back(entry);
        }
        log.push_back("append");
    }
    int lineCount() const override { return static_cast<int>(lines.size()); }
    void setSearchEnabled(bool enabled) override
    {
        searchEnabled = enabled;
        log.push_back(enabled ? "enable" : "disable");
    }
    // Logs the button state at the moment of the message, which lets a test tell a message shown
    // before the button is enabled again from one shown after.
    void showFailureMessage(const std::string& text, const std::string& reason) override
    {
        messages.push_back(text);
        reasons.push_back(reason);
        log.push_back(searchEnabled ? "message(enabled)" : "message(disabled)");
    }
};

// Stands in for the network: Get records the address and the button state first and then runs
// answer, so both are known even when answer throws.
class FakeFetcher final : public ListFetcher
{
public:
    // A test replaces this to fill the buffer or to throw; the default leaves the buffer as it was
    // passed in.
    std::function<void(BodyBuffer&)> answer = [](BodyBuffer&) {};
    std::vector<std::string> addresses;
    FakeWindow* window = nullptr;
    bool enabledDuringFetch = true;

    void Get(const std::string& address, BodyBuffer& buffer) override
    {
        addresses.push_back(address);
        if (window) {
            enabledDuringFetch = window->searchEnabled;
        }
        answer(buffer);
    }
};

class SearchCommandTest : public testing::Test
{
protected:
    FakeWindow window;
    FakeFetcher fetcher;

    void SetUp() override { fetcher.window = &window; }
    void answerWith(std::string body)
    {
        // The body is captured by value because the lambda runs later, inside runSearch, when the
        // parameter of answerWith is gone.
        fetcher.answer = [body](BodyBuffer& buffer) { buffer.append(body); };
    }
};

TEST_F(SearchCommandTest, FillsTheListWithTheEntriesInBodyOrder)
{
    answerWith("Proxy list\r\n1.1.1.1:80\r\n2.2.2.2:8080\r\n3.3.3.3:3128\r\n");
    window.row = 5;

    runSearch(window, fetcher, Base);

    EXPECT_EQ(fetcher.addresses, std::vector<std::string>{Base + "DE"});
    EXPECT_EQ(window.status, "搜索：德国");
    EXPECT_EQ(window.lines,
              (std::vector<std::string>{"1.1.1.1:80\r", "2.2.2.2:8080\r", "3.3.3.3:3128\r"}));
    EXPECT_TRUE(window.messages.empty());
    // The fetch has no entry in the window's log, so this sampled flag is what shows that the
    // button was already disabled during the request.
    EXPECT_FALSE(fetcher.enabledDuringFetch);
    EXPECT_TRUE(window.searchEnabled);
    EXPECT_EQ(window.log,
              (std::vector<std::string>{"clear", "status", "disable", "append", "enable"}));
}

struct RowCase
{
    int row;
    const char* status;
    const char* code;
};

class SearchCommandRowTest : public SearchCommandTest, public testing::WithParamInterface<RowCase>
{
};

TEST_P(SearchCommandRowTest, NamesTheCountryAndSendsItsCode)
{
    window.row = GetParam().row;
    answerWith("head\n1.1.1.1:1\n");

    runSearch(window, fetcher, Base);

    EXPECT_EQ(window.status, GetParam().status);
    EXPECT_EQ(fetcher.addresses, std::vector<std::string>{Base + GetParam().code});
}

INSTANTIATE_TEST_SUITE_P(Rows, SearchCommandRowTest,
                         testing::Values(RowCase{0, "搜索：中国", "CN"},
                                         RowCase{5, "搜索：德国", "DE"},
                                         RowCase{8, "搜索：印度尼西亚", "ID"},
                                         RowCase{10, "搜索：英国", "GB"}),
                         [](const testing::TestParamInfo<RowCase>& info) {
                             // The row number serves as the suffix because test names must be
                             // unique and may not hold the characters of the status text.
                             return "Row" + std::to_string(info.param.row);
                         });

TEST_F(SearchCommandTest, AnAnswerWithoutEntriesShowsTheFailureMessageOnceWhileStillDisabled)
{
    // Neither line counts as an entry: the first line is never one, and the second lacks its line
    // feed. The second also does not start with "# ", so the reason stays empty.
    answerWith("no proxies today\n1.1.1.1 without its line feed");

    runSearch(window, fetcher, Base);

    EXPECT_TRUE(window.lines.empty());
    EXPECT_EQ(window.messages, std::vector<std::string>{"因网络原因，搜索失败，请稍后再试！"});
    EXPECT_EQ(window.reasons, std::vector<std::string>{""});
    EXPECT_EQ(window.log, (std::vector<std::string>{"clear", "status", "disable",
                                                    "message(disabled)", "enable"}));
}

TEST_F(SearchCommandTest, AnAnswerWithoutEntriesPassesTheServicesReasonOn)
{
    answerWith("# country=DE type=http count=0 note=checking\n# 正在检查德国的代理，请稍后再试\n");

    runSearch(window, fetcher, Base);

    EXPECT_EQ(window.messages, std::vector<std::string>{"因网络原因，搜索失败，请稍后再试！"});
    EXPECT_EQ(window.reasons, std::vector<std::string>{"正在检查德国的代理，请稍后再试"});
}

// Which second line counts as the service's reason, and what of it is shown.
struct ReasonCase
{
    const char* name;
    std::string body;
    std::string reason;
};

// Makes a failing case print its name instead of a dump of the whole struct.
void PrintTo(const ReasonCase& c, std::ostream* os)
{
    *os << c.name;
}

class EmptyAnswerReasonTest : public testing::TestWithParam<ReasonCase>
{
};

TEST_P(EmptyAnswerReasonTest, IsTheSecondCommentLine)
{
    EXPECT_EQ(emptyAnswerReason(GetParam().body), GetParam().reason);
}

// Two ASCII bytes first, so that the bound falls inside a three-byte character.
const std::string LongReason = "xy" + [] {
    std::string text;
    // Each pass adds three bytes, and the loop ends at least 10 bytes past the bound, so
    // LongReason is certain to be cut.
    while (text.size() < limits::MaxReasonBytes + 10) {
        text += "无";
    }
    return text;
}();

// A reason needs a second line that starts with "# " and ends in a line feed; a carriage return
// before it is dropped. The last case expects the cut to fall back to a whole character: with a
// bound of 100, for example, (100 - 2) % 3 is 2, so 98 bytes stay, "xy" and 32 characters, and the
// ellipsis comes on top of them.
INSTANTIATE_TEST_SUITE_P(
    Bodies, EmptyAnswerReasonTest,
    testing::Values(ReasonCase{"Reason", "# count=0 note=none-found\n# 没有找到\n", "没有找到"},
                    ReasonCase{"CarriageReturnDropped", "# count=0\r\n# 没有找到\r\n", "没有找到"},
                    ReasonCase{"ThirdLineIgnored", "# count=0\n# 第二行\n# 第三行\n", "第二行"},
                    ReasonCase{"NoSecondLine", "# count=0\n", ""},
                    ReasonCase{"SecondLineNotAComment", "# count=0\nno proxies today\n", ""},
                    ReasonCase{"HashWithoutBlank", "# count=0\n#没有找到\n", ""},
                    ReasonCase{"SecondLineNotEnded", "# count=0\n# 没有找", ""},
                    ReasonCase{"OnlyLine", "# 没有找到\n", ""},
                    ReasonCase{"CutAtACharacterBoundary", "head\n# " + LongReason + "\n",
                               LongReason.substr(0, limits::MaxReasonBytes -
                                                        (limits::MaxReasonBytes - 2) % 3) +
                                   "…"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SearchCommandTest, AFailedFetchLeavesTheListEmptyAndTheButtonEnabled)
{
    window.lines = {"typed by the user"};
    fetcher.answer = [](BodyBuffer& buffer) {
        buffer.append("head\n1.1.1.1:1\n"); // a partial body must never reach the list
        throw EIdHTTPProtocolException(404, "HTTP/1.1 404 Not Found");
    };

    // The inner try looks at the error and the button while the exception is being handled, then
    // throws it again so that EXPECT_THROW still sees it.
    EXPECT_THROW(
        {
            try {
                runSearch(window, fetcher, Base);
            } catch (const EIdHTTPProtocolException& e) {
                EXPECT_STREQ(e.what(), "HTTP/1.1 404 Not Found");
                EXPECT_TRUE(window.searchEnabled) << "enabled again before the error is reported";
                throw;
            }
        },
        EIdHTTPProtocolException);
    EXPECT_TRUE(window.lines.empty());
    EXPECT_TRUE(window.messages.empty());
    // The status was set before the fetch and is not rolled back; row 0, the default, gives this
    // country.
    EXPECT_EQ(window.status, "搜索：中国");
}

TEST_F(SearchCommandTest, SearchingTwiceShowsOnlyTheSecondAnswer)
{
    answerWith("head\n1.1.1.1:1\n2.2.2.2:2\n");
    runSearch(window, fetcher, Base);
    answerWith("head\n3.3.3.3:3\n");
    runSearch(window, fetcher, Base);

    EXPECT_EQ(window.lines, std::vector<std::string>{"3.3.3.3:3"});
    EXPECT_EQ(fetcher.addresses.size(), 2u);
}

TEST_F(SearchCommandTest, ALongListArrivesWholeAndInOrder)
{
    std::string body = "head\n";
    std::vector<std::string> expected;
    // Entries run from "0:80" to "39999:80", all different, so a lost, repeated or swapped block
    // shows up in the comparison.
    for (int i = 0; i < 40'000; ++i) {
        expected.push_back(std::to_string(i) + ":80");
        body += expected.back() + "\n";
    }
    answerWith(body);

    runSearch(window, fetcher, Base);

    EXPECT_EQ(window.lines, expected);
    EXPECT_TRUE(window.messages.empty());
}

// The list is cleared before the row is looked up. The lookup then throws, so the status, the
// button and the network stay untouched and "clear" is the only step logged.
TEST_F(SearchCommandTest, NoSelectedRowFailsBeforeAnyRequestWithTheListCleared)
{
    window.row = -1;
    window.lines = {"old"};

    try {
        runSearch(window, fetcher, Base);
        FAIL() << "expected EListError";
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "List index out of bounds (-1)");
    }
    EXPECT_TRUE(window.lines.empty());
    EXPECT_TRUE(fetcher.addresses.empty());
    EXPECT_EQ(window.log, std::vector<std::string>{"clear"});
    EXPECT_EQ(window.status, "Label1");
}

} // namespace
