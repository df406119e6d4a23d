#include "ConsoleWindow.h"

#include "Countries.h"
#include "ErrorReport.h"
#include "Errors.h"

#include <array>
#include <cerrno>
#include <climits>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace tessivar::cli {

namespace {

// write(2) until every byte is out; a pipe takes large writes in pieces.
bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Collects pieces and hands them to writev(2) in batches as large as the system takes.
class GatherWriter final
{
public:
    explicit GatherWriter(int fd) : m_fd(fd) {}

    void add(const char* data, std::size_t size)
    {
        if (m_count == m_pieces.size()) {
            flush();
        }
        m_pieces[m_count++] = iovec{const_cast<char*>(data), size};
    }

    // Raises std::system_error when the descriptor refuses the bytes.
    void flush()
    {
        iovec* piece = m_pieces.data();
        std::size_t left = m_count;
        m_count = 0;
        while (left > 0) {
            const ssize_t written = ::writev(m_fd, piece, static_cast<int>(left));
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::system_error(errno, std::generic_category(), "cannot write the entries");
            }
            // A pipe may take only part of the batch: skip what went out, resume mid-piece.
            auto done = static_cast<std::size_t>(written);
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

private:
    int m_fd;
    std::array<iovec, IOV_MAX> m_pieces{};
    std::size_t m_count = 0;
};

void writeLine(int fd, std::string_view text)
{
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line += '\n';
    // Nothing sensible is left to do when the error output itself fails.
    static_cast<void>(writeAll(fd, line));
}

} // namespace

std::string ConsoleWindow::rowText(int row) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= CountryTable.size()) {
        throw EListError(row);
    }
    return std::string(CountryTable[static_cast<std::size_t>(row)].displayName);
}

void ConsoleWindow::appendEntries(std::span<const std::string_view> entries)
{
    // Entries that follow each other in the answer lie one line feed apart in the same buffer;
    // such a run leaves as one piece straight from that buffer, with its own line feeds, so a
    // list of millions of entries is neither copied nor written entry by entry.
    static const char LineFeed = '\n';
    GatherWriter out(m_outputFd);
    for (std::size_t i = 0; i < entries.size();) {
        const char* const runStart = entries[i].data();
        const char* runEnd = runStart + entries[i].size();
        for (++i; i < entries.size() && entries[i].data() == runEnd + 1 && *runEnd == '\n'; ++i) {
            runEnd = entries[i].data() + entries[i].size();
        }
        out.add(runStart, static_cast<std::size_t>(runEnd - runStart));
        out.add(&LineFeed, 1);
    }
    out.flush();
    m_lineCount += static_cast<int>(entries.size());
}

void ConsoleWindow::reportError(std::string_view message)
{
    writeLine(m_errorFd, errorReportText(message));
}

void ConsoleWindow::showFailureMessage(const std::string& text)
{
    writeLine(m_errorFd, text);
}

} // namespace tessivar::cli
