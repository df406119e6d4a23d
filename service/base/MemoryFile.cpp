/*
 * Puts the bytes into an anonymous memfd and names it through /proc/self/fd, a path that works
 * only while the descriptor stays open.
 */
#include "MemoryFile.h"

#include "WholeFile.h"

#include <cerrno>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

namespace tessivar::service {

MemoryFile::MemoryFile(const char* name, std::string_view bytes)
    : m_fd(::memfd_create(name, MFD_CLOEXEC))
{
    if (m_fd < 0)
        throw std::system_error(errno, std::generic_category());
    if (!writeAll(m_fd, bytes)) {
        // close may change errno, so the cause is kept first.
        const int error = errno;
        ::close(m_fd);
        throw std::system_error(error, std::generic_category());
    }
    m_path = "/proc/self/fd/" + std::to_string(m_fd);
}

MemoryFile::~MemoryFile()
{
    ::close(m_fd);
}

} // namespace tessivar::service
