/*
 * Keeps bytes in an anonymous memory file that has a path, for code that opens files by name. The
 * path works within this process while the object lives.
 */
#include "MemoryFile.h"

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
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = ::write(m_fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved before close() can change errno; the destructor does not run after a throwing
            // constructor.
            const int error = n < 0 ? errno : EIO;
            ::close(m_fd);
            throw std::system_error(error, std::generic_category());
        }
        written += static_cast<std::size_t>(n);
    }
    m_path = "/proc/self/fd/" + std::to_string(m_fd);
}

MemoryFile::~MemoryFile()
{
    ::close(m_fd);
}

} // namespace tessivar::service
