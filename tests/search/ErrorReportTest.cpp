/*
 * Checks when errorReportText ends a message with a full stop. The last character decides: one
 * above '.' (0x2E) in character order gets the stop, while '.' itself, anything below it and an
 * empty message stay as they are.
 */
#include "ErrorReport.h"

#include <gtest/gtest.h>

namespace {

struct ReportCase
{
    const char* name;
    const char* message;
    const char* shown;
};

class ErrorReportTest : public testing::TestWithParam<ReportCase>
{
};

TEST_P(ErrorReportTest, AppendsAFullStopOnlyAfterCharactersAboveIt)
{
    EXPECT_EQ(tessivar::errorReportText(GetParam().message), GetParam().shown);
}

// The neighbours of '.' mark the edge: '-' (0x2D) stays bare and '/' (0x2F) gets a stop. The
// Chinese cases end in UTF-8 bytes of 0x80 or more, which would be negative as signed chars and so
// must count as above it.
INSTANTIATE_TEST_SUITE_P(
    Messages, ErrorReportTest,
    testing::Values(ReportCase{"Empty", "", ""},
                    ReportCase{"Letter", "Read Timeout", "Read Timeout."},
                    ReportCase{"Digit", "HTTP/1.1 404", "HTTP/1.1 404."},
                    ReportCase{"ChineseCharacter", "搜索失败", "搜索失败."},
                    ReportCase{"FullStop", "Connection Closed Gracefully.",
                               "Connection Closed Gracefully."},
                    ReportCase{"ExclamationMark", "失败!", "失败!"},
                    ReportCase{"ClosingParenthesis", "List index out of bounds (-1)",
                               "List index out of bounds (-1)"},
                    ReportCase{"Hyphen", "a -", "a -"}, ReportCase{"Slash", "a/", "a/."},
                    ReportCase{"TrailingLineEnd", "Socket Error # 7\r\n", "Socket Error # 7\r\n"},
                    ReportCase{"Space", "word ", "word "},
                    ReportCase{"FullWidthExclamation", "请稍后再试！", "请稍后再试！."}),
    [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

} // namespace
