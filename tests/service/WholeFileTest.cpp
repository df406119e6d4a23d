// Writing a file whole: the reader sees the old bytes or the new, and a failed write leaves the
// old file and nothing beside it.

#include "WholeFile.h"

#include "CoreTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

namespace tessivar::service {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string contents(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& file, const std::string& bytes)
{
    std::ofstream(file, std::ios::binary) << bytes;
}

std::size_t entries(const fs::path& dir)
{
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(WholeFileTest, AWriteThatFailsPartWayLeavesTheOldFileAndNoTemporary)
{
    const TempDir dir;
    const fs::path file = dir.path() / "country.mmdb";
    put(file, "old");

    // The file system refuses every byte past 4 KiB for the time of the write, as a full disk
    // would part-way through.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    try {
        replaceFile(file, std::string(100'000, 'x'), Sync::BeforeRename, PrivateFile);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_NE(error.find("无法写出 " + file.string() + "："), std::string::npos) << error;
    EXPECT_EQ(contents(file), "old");
    EXPECT_EQ(entries(dir.path()), 1u) << "the temporary file is gone";
}

// A link planted where the temporary file goes is removed, never written through.
TEST(WholeFileTest, APlantedTemporaryIsReplacedNotFollowed)
{
    const TempDir dir;
    const fs::path outside = dir.path() / "outside";
    fs::create_directory(outside);
    put(outside / "kept", "kept");
    const fs::path file = dir.path() / "country.mmdb";
    put(file, "old");
    fs::create_symlink(outside / "kept", dir.path() / ".country.mmdb.tmp");

    replaceFile(file, "new", Sync::BeforeRename, PrivateFile);

    EXPECT_EQ(contents(file), "new");
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(contents(outside / "kept"), "kept");
    EXPECT_EQ(entries(dir.path()), 2u) << "the file and the outside folder, nothing else";
}

// The new bytes take the name by a rename: a reader holding the old file (here a hard link) keeps
// the old bytes, and the new file has the mode asked for, whatever the old one had.
TEST(WholeFileTest, TheNewFileTakesTheNameByRenameWithTheModeAsked)
{
    const mode_t oldMask = ::umask(022);
    for (const mode_t mode : {PrivateFile, PublicFile}) {
        SCOPED_TRACE(mode);
        const TempDir dir;
        const fs::path file = dir.path() / "country.mmdb";
        put(file, "old");
        fs::permissions(file, fs::perms(0666));
        fs::create_hard_link(file, dir.path() / "reader");

        replaceFile(file, "new", Sync::BeforeRename, mode);

        EXPECT_EQ(contents(file), "new");
        EXPECT_EQ(contents(dir.path() / "reader"), "old");
        struct stat st
        {
        };
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
    ::umask(oldMask);
}

} // namespace
} // namespace tessivar::service
