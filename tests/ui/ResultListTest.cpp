// How entry bytes show in the result list, and how it counts its lines.

#include "ResultList.h"

#include "WidgetTestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocumentFragment>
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
        EntryCase{"LineSeparator", "1.2\xE2\x80\xA8x", QStringLiteral("1.2\u240Ax")},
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

// A long list is held in blocks of many lines; the user still sees, scrolls, selects, copies and
// edits it line by line.
TEST(ResultListTest, ALongListBehavesLineByLine)
{
    std::vector<std::string> storage;
    QString shown;
    for (int i = 0; i < 300; ++i) {
        storage.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                          ":80");
        shown += QString::fromStdString(storage.back()) + u'\n';
    }
    const std::vector<std::string_view> entries(storage.begin(), storage.end());
    tessivar::ResultList list;
    list.setLineWrapMode(QPlainTextEdit::NoWrap);
    list.resize(300, 200);
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    list.appendEntries(std::span(entries).first(100));
    list.appendEntries(std::span(entries).subspan(100));
    ASSERT_LT(list.document()->blockCount(), 20) << "entries are not held a block each";
    EXPECT_EQ(list.lineCount(), 300);
    EXPECT_EQ(list.toPlainText(), shown);

    // The scroll bar reaches every line before any block was laid out, and after a new width.
    const int lastTopLine = list.verticalScrollBar()->maximum();
    EXPECT_GT(lastTopLine, 250);
    list.resize(250, 200);
    QApplication::processEvents();
    EXPECT_EQ(list.verticalScrollBar()->maximum(), lastTopLine);

    // A selection across blocks is copied with CR LF line ends.
    QTextCursor cursor(list.document());
    cursor.setPosition(static_cast<int>(shown.indexOf(QStringLiteral("10.0.0.62"))));
    cursor.setPosition(static_cast<int>(shown.indexOf(QStringLiteral("10.0.0.66"))),
                       QTextCursor::KeepAnchor);
    list.setTextCursor(cursor);
    list.copy();
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("10.0.0.62:80\r\n10.0.0.63:80\r\n10.0.0.64:80\r\n10.0.0.65:80\r\n"));

    // A triple click selects the one line under the mouse.
    list.verticalScrollBar()->setValue(100);
    QApplication::processEvents();
    const QPoint onLine = list.cursorRect(list.cursorForPosition(QPoint(5, 5))).center();
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, onLine);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, onLine);
    EXPECT_EQ(list.textCursor().selection().toPlainText(), QStringLiteral("10.0.0.100:80\n"));

    // Typing goes in where the caret is, a line end included.
    cursor.setPosition(static_cast<int>(shown.indexOf(QStringLiteral("10.0.0.3:80"))));
    list.setTextCursor(cursor);
    QTest::keyClicks(&list, QStringLiteral("x"));
    QTest::keyClick(&list, Qt::Key_Return);
    EXPECT_EQ(list.lineCount(), 301);
    EXPECT_EQ(list.toPlainText().section(u'\n', 2, 4),
              QStringLiteral("10.0.0.2:80\nx\n10.0.0.3:80"));

    list.clear();
    EXPECT_EQ(list.lineCount(), 0);
}

} // namespace
