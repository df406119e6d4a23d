/*
 * Checks how socket failures are turned into Windows Sockets numbers and texts. A platform
 * error_code goes through socketErrorNumber, the number through socketErrorText, and
 * EIdSocketError joins number and text into its message. The table pins both lookups for each
 * error, including the fallback for an error without an entry.
 */
#include "SocketErrors.h"

#include "Errors.h"

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include <cerrno>

namespace tessivar {
namespace {

// The numbers the client raises by itself, and one without a text.
TEST(SocketErrorsTest, MessageHasTheNumberThenItsText)
{
    EXPECT_STREQ(EIdSocketError(wsa::TimedOut).what(),
                 "Socket Error # 10060\r\nConnection timed out.");
    EXPECT_STREQ(EIdSocketError(wsa::HostNotFound).what(),
                 "Socket Error # 11001\r\nHost not found.");
    EXPECT_STREQ(EIdSocketError(wsa::ConnectionReset).what(),
                 "Socket Error # 10054\r\nConnection reset by peer.");
    EXPECT_STREQ(EIdSocketError(wsa::ConnectionAborted).what(),
                 "Socket Error # 10053\r\nSoftware caused connection abort.");
    // A number without a text still keeps the line end after it, so the message has the same shape
    // with an empty second line.
    EXPECT_STREQ(EIdSocketError(12345).what(), "Socket Error # 12345\r\n");
    EXPECT_EQ(EIdSocketError(10061).lastError(), 10061);
}

struct MappingCase
{
    const char* name;
    std::error_code error;
    int number;
    // A view is enough because the table fills it from string literals, which live as long as the
    // program.
    std::string_view text;
};

class SocketErrorMappingTest : public ::testing::TestWithParam<MappingCase>
{
};

TEST_P(SocketErrorMappingTest, PlatformErrorBecomesItsWindowsSocketsNumber)
{
    EXPECT_EQ(socketErrorNumber(GetParam().error), GetParam().number);
    // Looks up the expected number, not the one just computed, so a wrong mapping does not also
    // fail the text check.
    EXPECT_EQ(socketErrorText(GetParam().number), GetParam().text);
}

// Errno values are plain ints and need a category to become an error_code; the asio resolver
// errors in the table convert by themselves and carry a category of their own.
std::error_code sys(int value)
{
    return {value, std::system_category()};
}

// The mapping is not one to one: ECONNABORTED, EPIPE and the unmapped EDOM all give 10053, so the
// number alone does not tell which error came in.
INSTANTIATE_TEST_SUITE_P(
    Mapping, SocketErrorMappingTest,
    ::testing::Values(
        MappingCase{"HostNotFound", asio::error::host_not_found, 11001, "Host not found."},
        MappingCase{"TryAgain", asio::error::host_not_found_try_again, 11002,
                    "Non-authoritative host not found."},
        MappingCase{"NoRecovery", asio::error::no_recovery, 11003,
                    "This is a non-recoverable error."},
        MappingCase{"NoData", asio::error::no_data, 11004,
                    "Valid name, no data record of requested type."},
        MappingCase{"Refused", sys(ECONNREFUSED), 10061, "Connection refused."},
        MappingCase{"TimedOut", sys(ETIMEDOUT), 10060, "Connection timed out."},
        MappingCase{"HostUnreachable", sys(EHOSTUNREACH), 10065, "No route to host."},
        MappingCase{"NetworkUnreachable", sys(ENETUNREACH), 10051, "Network is unreachable."},
        MappingCase{"NetworkDown", sys(ENETDOWN), 10050, "Network is down."},
        MappingCase{"Reset", sys(ECONNRESET), 10054, "Connection reset by peer."},
        MappingCase{"Aborted", sys(ECONNABORTED), 10053, "Software caused connection abort."},
        MappingCase{"BrokenPipe", sys(EPIPE), 10053, "Software caused connection abort."},
        MappingCase{"AddressInUse", sys(EADDRINUSE), 10048, "Address already in use."},
        MappingCase{"Unmapped", sys(EDOM), 10053, "Software caused connection abort."}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessivar
