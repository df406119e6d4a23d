// How entry bytes show in the result list, and how it counts its lines.

#include "ResultList.h"

#include "WidgetTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct EntryCase
{
    const char* name;
    std::string bytes;
    QString shown;
};

class ResultListEntryTest : public ::testing::TestWithParam<EntryCase>
{
};

TEST_P(ResultListEntryTest, ShowsTheEntryOnOneLine)
{
    const EntryCase& c = GetParam();
    EXPECT_EQ(tessivar::ResultList::entryText(c.bytes), c.shown);

    // Neighbours are untouched, and each entry stays one line of the box.
    tessivar::ResultList list;
    const std::vector<std::string_view> entries{"1.1.1.1:80", c.bytes, "2.2.2.2:80"};
    list.appendEntries(entries);
    EXPECT_EQ(list.lineCount(), 3);
    EXPECT_EQ(list.toPlainText(),
              QStringLiteral("1.1.1.1:80\n") + c.shown + QStringLiteral("\n2.2.2.2:80\n"));
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Entries, ResultListEntryTest,
    ::testing::Values(
        EntryCase{"Ascii", "10.0.0.1:8080 HTTP", QStringLiteral("10.0.0.1:8080 HTTP")},
        EntryCase{"Utf8", "1.2.3.4:80 德国", QStringLiteral("1.2.3.4:80 德国")},
        EntryCase{"InvalidUtf8", "1.2.3.4:80 \xC4\xE3 ok",
                  QStringLiteral("1.2.3.4:80 \uFFFD\uFFFD ok")},
        EntryCase{"NulByte", "1.2\0.3.4:80 end"s, QStringLiteral("1.2\u2400.3.4:80 end")},
        EntryCase{"OwnTrailingCr", "1.2.3.4:80\r", QStringLiteral("1.2.3.4:80")},
        EntryCase{"InnerCr", "1.2.3.4:80\rmore", QStringLiteral("1.2.3.4:80\u240Dmore")},
        EntryCase{"ParagraphSeparator", "1.2\xE2\x80\xA9x", QStringLiteral("1.2\u240Ax")},
        EntryCase{"TruncatedAtEnd", "9.9.9.9:9 \xE5\xBE",
                  QStringLiteral("9.9.9.9:9 \uFFFD\uFFFD")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResultListTest, CountsLinesWithoutAnEmptyLastLine)
{
    tessivar::ResultList list;
    EXPECT_EQ(list.lineCount(), 0);
    list.setPlainText(QStringLiteral("typed"));
    EXPECT_EQ(list.lineCount(), 1);
    list.setPlainText(QStringLiteral("typed\n"));
    EXPECT_EQ(list.lineCount(), 1);
    list.setPlainText(QStringLiteral("a\n\nb"));
    EXPECT_EQ(list.lineCount(), 3);
    // Appending goes on at the end of whatever the box holds.
    const std::vector<std::string_view> entries{"1.1.1.1:80"};
    list.appendEntries(entries);
    EXPECT_EQ(list.toPlainText(), QStringLiteral("a\n\nb1.1.1.1:80\n"));
    list.clear();
    EXPECT_EQ(list.lineCount(), 0);
}

} // namespace
