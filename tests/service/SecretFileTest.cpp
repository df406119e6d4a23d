/*
 * Runs readSecretFile on real files in a temporary folder and checks the secret, the refusal or
 * the warning that comes back. Each table row carries a function that makes its file, called from
 * the test body once the folder exists, and an expectation whose first character selects the
 * accepting or the refusing path. A separate test loosens the permissions of a good file and
 * expects the key together with a warning.
 */
#include "SecretFile.h"

#include "CoreTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace tessivar::service {
namespace {

// The least length passed in each call. Key has exactly 16 characters, so it sits on the accepted
// edge, and a row with 15 sits just below.
constexpr std::size_t Least = 16;

struct SecretFileCase
{
    const char* name;
    // Makes the file in the folder and returns its path.
    std::function<std::filesystem::path(const std::filesystem::path&)> make;
    // The secret read, or, when it starts with '!', a part of the refusal.
    std::string expected;
};

void PrintTo(const SecretFileCase& c, std::ostream* os)
{
    *os << c.name;
}

// Returns the path so that a row can make its file in one expression.
std::filesystem::path written(const std::filesystem::path& path, const std::string& content)
{
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before anyone reads it.
    std::ofstream(path, std::ios::binary) << content;
    // Replaces whatever mode the umask left with 0600; a file readable by others would add a
    // warning and fail the accepting rows.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    return path;
}

class SecretFileTest : public ::testing::TestWithParam<SecretFileCase>
{
protected:
    // gtest builds a new fixture for each row, so the rows can all call their file "s".
    testing::TempDir dir;
};

TEST_P(SecretFileTest, ReadsOnlyAKeyWithContent)
{
    const SecretFileCase& c = GetParam();
    const auto file = c.make(dir.path());
    std::vector<std::string> warnings;
    // front() needs a non-empty string, so no row may expect an empty secret.
    if (c.expected.front() != '!') {
        EXPECT_EQ(readSecretFile(file, "judge-secret-file", Least, warnings), c.expected);
        EXPECT_TRUE(warnings.empty());
        return;
    }
    // Caught by hand rather than with EXPECT_THROW because the message is examined. Another
    // exception type passes through and gtest reports it as a failure.
    try {
        readSecretFile(file, "judge-secret-file", Least, warnings);
        ADD_FAILURE() << "accepted";
    } catch (const SecretFileError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(c.expected.substr(1)), std::string::npos) << what;
        // Option name and path must stand side by side, so that the user learns which setting to
        // correct.
        EXPECT_NE(what.find("judge-secret-file " + file.string()), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
}

const std::string Key = "0123456789abcdef";

INSTANTIATE_TEST_SUITE_P(
    Files, SecretFileTest,
    ::testing::Values(
        SecretFileCase{"KeyWithLineEnd",
                       [](const auto& d) { return written(d / "s", Key + "\r\n"); }, Key},
        SecretFileCase{"BlanksAroundAreNotPartOfIt",
                       [](const auto& d) { return written(d / "s", " \t" + Key + " \n\n"); }, Key},
        SecretFileCase{"InnerBlanksStay",
                       [](const auto& d) { return written(d / "s", "0123456 89abcdef\n"); },
                       "0123456 89abcdef"},
        SecretFileCase{"AsLargeAsAllowed",
                       [](const auto& d) {
                           // Exactly at the limit and without a line end, so nothing is trimmed;
                           // the LargerThanAKey row adds one byte and is refused.
                           return written(d / "s", std::string(limits::SecretFileMostBytes, 'k'));
                       },
                       std::string(limits::SecretFileMostBytes, 'k')},
        SecretFileCase{"TooShort", [](const auto& d) { return written(d / "s", "short\n"); },
                       "!至少需要 16 个字符"},
        SecretFileCase{"OnlySpaces",
                       [](const auto& d) { return written(d / "s", std::string(20, ' ') + "\n"); },
                       "!至少需要 16 个字符"},
        SecretFileCase{"ShortOnceTrimmed",
                       [](const auto& d) { return written(d / "s", "   0123456789abcde\r\n   "); },
                       "!至少需要 16 个字符"},
        SecretFileCase{"LargerThanAKey",
                       [](const auto& d) {
                           // The expected text spells out 4096, so a change of the limit has to
                           // change it too.
                           return written(d / "s",
                                          std::string(limits::SecretFileMostBytes + 1, 'k'));
                       },
                       "!超过 4096 字节"},
        SecretFileCase{"Missing", [](const auto& d) { return d / "none"; }, "!没有这个文件或目录"},
        SecretFileCase{"Directory", [](const auto& d) { return d; }, "!不是普通文件"},
        // Opened without O_NONBLOCK, this waits for a writer for ever.
        SecretFileCase{"FifoWithoutWriter",
                       [](const auto& d) {
                           const auto fifo = d / "fifo";
                           // EXPECT and not ASSERT: a fatal assertion returns without a value,
                           // which this lambda, returning a path, cannot do.
                           EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                           return fifo;
                       },
                       "!不是普通文件"},
        // Read to its end, this never stops.
        SecretFileCase{"EndlessDevice",
                       [](const auto&) { return std::filesystem::path("/dev/zero"); },
                       "!不是普通文件"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SecretFileWarningTest, AFileOthersMayReadIsUsedAndWarnedAbout)
{
    testing::TempDir dir;
    const auto file = written(dir.path() / "s", Key + "\n");
    // Group read alone, then read by others alone: either bit must be enough to warn.
    for (const mode_t mode : {0640, 0604}) {
        ::chmod(file.c_str(), mode);
        // New in each round, so the count of one below belongs to this mode.
        std::vector<std::string> warnings;
        EXPECT_EQ(readSecretFile(file, "judge-secret-file", Least, warnings), Key);
        // Stops before warnings[0] is read from an empty vector, and prints the mode in octal, as
        // 640 or 604.
        ASSERT_EQ(warnings.size(), 1u) << std::oct << mode;
        EXPECT_NE(warnings[0].find("chmod 600 " + file.string()), std::string::npos) << warnings[0];
    }
}

} // namespace
} // namespace tessivar::service
