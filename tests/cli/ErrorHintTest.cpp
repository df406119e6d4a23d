/*
 * Checks when errorHint adds a line of advice to a search error and when it stays silent. Each
 * case pairs an error with a ServiceSituation, and one parameterised test looks for the expected
 * fragment or for an empty string.
 */
#include "ErrorHint.h"

#include "Errors.h"
#include "SocketErrors.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace tessivar::cli {
namespace {

struct HintCase
{
    const char* name;
    // A factory, because the table's cases are copied and a unique_ptr cannot be; each call makes
    // a fresh error that keeps its own derived type.
    std::function<std::unique_ptr<SearchError>()> error;
    ServiceSituation situation;
    const char* hint; // a part of the expected line; nullptr: no line at all
};

void PrintTo(const HintCase& c, std::ostream* os)
{
    *os << c.name;
}

class ErrorHintTest : public ::testing::TestWithParam<HintCase>
{
};

TEST_P(ErrorHintTest, NamesWhatIsWrongOnlyWhereTheErrorPointsNowhere)
{
    const std::string hint = errorHint(*GetParam().error(), GetParam().situation);
    // Returns here because std::string::find must not be given a null pointer.
    if (!GetParam().hint) {
        EXPECT_EQ(hint, "");
        return;
    }
    EXPECT_NE(hint.find(GetParam().hint), std::string::npos) << hint;
    EXPECT_EQ(hint.find('\n'), std::string::npos) << "one line";
}

std::unique_ptr<SearchError> status(int code, const char* line)
{
    return std::make_unique<EIdHTTPProtocolException>(code, line);
}

std::unique_ptr<SearchError> socketError(int number)
{
    return std::make_unique<EIdSocketError>(number);
}

// The first flag separates the built-in address from a chosen one, the second tells whether the
// service program is there.
constexpr ServiceSituation BuiltIn{true, true};
constexpr ServiceSituation BuiltInWithoutProgram{true, false};
constexpr ServiceSituation ChosenAddress{false, false};

// A refused connection appears under all three situations: it gives "not found" without the
// program, "not answering" with it, and nothing for a chosen address. A 404 likewise gives a hint
// for the built-in address only.
INSTANTIATE_TEST_SUITE_P(
    Errors, ErrorHintTest,
    ::testing::Values(
        HintCase{"AnotherProgramHoldsThePort",
                 [] { return status(404, "HTTP/1.0 404 File not found"); }, BuiltIn,
                 "127.0.0.1:8642 上回答的不是 tessivar-service，而是另一个程序"},
        HintCase{"NoServiceProgram", [] { return socketError(wsa::ConnectionRefused); },
                 BuiltInWithoutProgram, "找不到 tessivar-service"},
        HintCase{"TheStartedServiceNeverAnswered",
                 [] { return socketError(wsa::ConnectionRefused); }, BuiltIn,
                 "tessivar-service 没有在 127.0.0.1:8642 上应答"},
        // The service's own refusals and the other failures say enough on their own.
        HintCase{"OtherStatus", [] { return status(503, "HTTP/1.1 503 Busy"); }, BuiltIn, nullptr},
        HintCase{"OtherSocketError", [] { return socketError(wsa::TimedOut); }, BuiltIn, nullptr},
        HintCase{"Timeout", [] { return std::make_unique<EIdReadTimeout>(); }, BuiltIn, nullptr},
        // Whoever chose the address knows what answers there.
        HintCase{"ChosenAddressNotFound", [] { return status(404, "HTTP/1.1 404 Not Found"); },
                 ChosenAddress, nullptr},
        HintCase{"ChosenAddressRefused", [] { return socketError(wsa::ConnectionRefused); },
                 ChosenAddress, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessivar::cli
