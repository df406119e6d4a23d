/*
 * Queues pointers to output pieces and writes them in order, batch by batch. A last, partly filled
 * batch goes out only through flush(), which the caller must call.
 */
#include "GatherWriter.h"

#include <cerrno>
#include <system_error>

namespace tessivar::cli {

void GatherWriter::add(const char* data, std::size_t size)
{
    if (m_count == m_pieces.size()) {
        flush();
    }
    m_pieces[m_count++] = iovec{const_cast<char*>(data), size};
}

void GatherWriter::flush()
{
    iovec* piece = m_pieces.data();
    std::size_t left = m_count;
    // Reset before writing, so a batch that throws is dropped, not sent again.
    m_count = 0;
    while (left > 0) {
        const ssize_t written = m_writev(m_fd, piece, static_cast<int>(left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "cannot write the entries");
        }
        // Skip what went out and resume mid-piece.
        auto done = static_cast<std::size_t>(written);
        // Pieces of 5 and 7 bytes with 8 written: the second resumes at byte 3 with 4 left.
        while (left > 0 && done >= piece->iov_len) {
            done -= piece->iov_len;
            ++piece;
            --left;
        }
        if (left > 0) {
            piece->iov_base = static_cast<char*>(piece->iov_base) + done;
            piece->iov_len -= done;
        }
    }
}

} // namespace tessivar::cli
