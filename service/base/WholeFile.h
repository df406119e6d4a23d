#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

// Writing a file whole, the one way the service writes files. The new bytes go to a temporary
// file beside the old one, `.NAME.tmp`, made afresh (never opened through a link or over an
// existing file: one left by an interrupted write, or planted, is removed by name first), and
// then take the file's name by a rename. A reader sees the old bytes or the new ones, never a
// part, however it races the write.
namespace tessivar::service {

// Whether the bytes reach the disk before the rename.
enum class Sync
{
    // For a file that is the only copy of what it holds and is read back at the next start (the
    // downloaded country database). The file system may commit the rename before the data: after
    // a crash soon after, the name would stand on an empty or partial file, which the next start
    // would refuse, having lost the old one too.
    BeforeRename,
    // For a file made again from the state anyway (the list files, rewritten at least once a
    // minute): a crash costs nothing that the next write does not restore, and a sync for each of
    // hundreds of files would make every rewrite wait for the disk.
    Never,
};

// write(2) until every byte is out. False when a write fails, errno telling why (EIO for a write
// that took nothing).
bool writeAll(int fd, std::string_view bytes);

// Who may read the file: everyone (a list file, served by a web server of its own user), or its
// owner alone (a file of the state folder).
inline constexpr mode_t PublicFile = 0644;
inline constexpr mode_t PrivateFile = 0600;

// Replaces the file `name` in the folder open as `dir` with bytes, `mode` less the umask, the
// mode set when the file is made so that it is never readable more widely for a moment.
// Raises std::runtime_error naming `shown` (the file as the user knows it) and the reason, in
// Chinese; the temporary file is gone then.
void replaceFile(int dir, const std::string& name, std::string_view bytes, Sync sync, mode_t mode,
                 const std::filesystem::path& shown);

// The same for a path, its folder opened for the time of the write.
void replaceFile(const std::filesystem::path& file, std::string_view bytes, Sync sync, mode_t mode);

} // namespace tessivar::service
