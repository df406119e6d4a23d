#include "ConsoleWindow.h"

#include "Countries.h"
#include "ErrorReport.h"
#include "Errors.h"

#include <algorithm>
#include <cerrno>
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
    std::size_t total = 0;
    for (const std::string_view entry : entries) {
        total += entry.size() + 1;
    }
    std::string out;
    out.resize(total);
    char* p = out.data();
    for (const std::string_view entry : entries) {
        p = std::copy(entry.begin(), entry.end(), p);
        *p++ = '\n';
    }
    if (!writeAll(m_outputFd, out)) {
        throw std::system_error(errno, std::generic_category(), "cannot write the entries");
    }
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
