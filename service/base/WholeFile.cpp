/*
 * Writes the bytes to a temporary file in the target's folder and renames it over the target once
 * the write, the sync if asked for, and the close have all succeeded. The path overload only opens
 * the folder and passes its descriptor on, so both names are resolved in the same directory.
 * writeAll reports through errno, which replaceFile turns into an exception.
 */
#include "WholeFile.h"

#include "SystemErrorText.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace tessivar::service {

namespace {

std::runtime_error failure(const char* what, const std::filesystem::path& path, int error)
{
    std::string text = what;
    text += ' ';
    text += path.string();
    text += "：";
    text += systemErrorText(error);
    return std::runtime_error(text);
}

} // namespace

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // Interrupted before any byte was taken: the same bytes are tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A return of zero sets no errno, and callers read it after false.
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void replaceFile(int dir, const std::string& name, std::string_view bytes, Sync sync, mode_t mode,
                 const std::filesystem::path& shown)
{
    const std::string temp = "." + name + ".tmp";
    constexpr int Flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir, temp.c_str(), Flags, mode);
    // Left by an interrupted write, or planted: the name itself goes (a link, never its target).
    if (fd < 0 && errno == EEXIST && ::unlinkat(dir, temp.c_str(), 0) == 0)
        fd = ::openat(dir, temp.c_str(), Flags, mode);
    if (fd < 0)
        throw failure("无法创建", shown.parent_path() / temp, errno);
    bool done = writeAll(fd, bytes) && (sync == Sync::Never || ::fsync(fd) == 0);
    // Kept at once, since close and unlinkat below may overwrite errno.
    int error = errno;
    // Closed even after a failed write; its own error counts only when nothing failed earlier, so
    // the first cause is reported.
    if (::close(fd) != 0 && done) {
        done = false;
        error = errno;
    }
    if (done && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        done = false;
        error = errno;
    }
    if (!done) {
        ::unlinkat(dir, temp.c_str(), 0);
        throw failure("无法写出", shown, error);
    }
}

void replaceFile(const std::filesystem::path& file, std::string_view bytes, Sync sync, mode_t mode)
{
    // A bare name such as `list.txt` has no parent path and goes to the current directory.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        throw failure("无法打开目录", folder, errno);
    try {
        replaceFile(dir, file.filename().string(), bytes, sync, mode, file);
    } catch (...) {
        ::close(dir);
        throw;
    }
    ::close(dir);
}

} // namespace tessivar::service
