/*
 * Takes an exclusive flock on a file in the state folder and keeps the descriptor open until
 * destruction, which releases the lock.
 */
#include "StateLock.h"

#include "SystemErrorText.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace tessivar::service {

StateLock::StateLock(const std::filesystem::path& dir)
{
    const auto file = dir / "lock";
    // O_CLOEXEC keeps executed programs from inheriting the descriptor and holding the lock on.
    m_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0)
        throw std::runtime_error("无法创建锁文件 " + file.string() + "：" + systemErrorText(errno));
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before pread and close can overwrite errno.
        const int error = errno;
        char text[32] = {};
        // The spare zero byte ends the text for strtol: "4711\n" gives 4711, an empty file 0.
        const ssize_t n = ::pread(m_fd, text, sizeof text - 1, 0);
        ::close(m_fd);
        m_fd = -1;
        if (error != EWOULDBLOCK)
            throw std::runtime_error("无法锁定 " + file.string() + "：" + systemErrorText(error));
        const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
        throw StateFolderInUse("另一个服务" +
                               (pid > 0 ? "（进程 " + std::to_string(pid) + "）" : std::string()) +
                               "正在使用状态目录 " + dir.string());
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied only under the lock: O_TRUNC at open would erase the owner's pid.
    const bool recorded = ::ftruncate(m_fd, 0) == 0 && ::pwrite(m_fd, pid.data(), pid.size(), 0) ==
                                                           static_cast<ssize_t>(pid.size());
    static_cast<void>(recorded); // without it, only a refused service's message lacks the pid
}

StateLock::~StateLock()
{
    // The file stays, since unlinking it could let two processes lock different files.
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace tessivar::service
