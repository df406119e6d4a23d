#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <sys/types.h>
#include <sys/uio.h>

namespace tessivar::cli {

// Collects pieces of output and hands them to writev(2) in batches as large as the system
// takes (IOV_MAX pieces). A batch that fills is written before the next piece is queued; a
// write that takes only part of a batch is resumed where it stopped, mid-piece if need be. The
// pieces must stay valid until flush() returns.
class GatherWriter final
{
public:
    using WritevFunction = ssize_t (*)(int, const iovec*, int);

    // writev is replaceable so that tests can take partial writes on cue.
    explicit GatherWriter(int fd, WritevFunction writev = ::writev) : m_fd(fd), m_writev(writev) {}

    // Raises std::system_error when the descriptor refuses the bytes.
    void add(const char* data, std::size_t size);
    void flush();

private:
    int m_fd;
    WritevFunction m_writev;
    std::array<iovec, IOV_MAX> m_pieces{};
    std::size_t m_count = 0;
};

} // namespace tessivar::cli
