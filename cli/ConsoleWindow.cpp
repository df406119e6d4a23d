#include "ConsoleWindow.h"

#include "Countries.h"
#include "ErrorReport.h"
#include "GatherWriter.h"

#include <cerrno>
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
    std::string line = escapeControls(text);
    line += '\n';
    // Nothing sensible is left to do when the error output itself fails.
    static_cast<void>(writeAll(fd, line));
}

} // namespace

// Line feeds, and a carriage return just before one, stay: the texts' own line breaks are
// written so, and a received status line never holds a line feed.
std::string escapeControls(std::string_view text)
{
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&out](unsigned char c) {
        out += "\\x";
        out += Hex[c >> 4];
        out += Hex[c & 0xf];
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool lineBreak =
            c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        if ((c < 0x20 || c == 0x7f) && !lineBreak) {
            escape(c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            escape(c);
            escape(static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string ConsoleWindow::rowText(int row) const
{
    return std::string(countryAt(row).displayName);
}

void ConsoleWindow::appendEntries(std::span<const std::string_view> entries)
{
    // Each entry is followed by its line feed in the answer's buffer (SearchWindow promises it),
    // so an entry that begins one byte after the one before ended continues a run of the answer:
    // the run leaves as one piece straight from that buffer, with its own line feeds, and a list
    // of millions of entries is neither copied nor written entry by entry. Only pointers are
    // compared; no byte outside an entry is read.
    static const char LineFeed = '\n';
    GatherWriter out(m_outputFd);
    for (std::size_t i = 0; i < entries.size();) {
        const char* const runStart = entries[i].data();
        const char* runEnd = runStart + entries[i].size();
        for (++i; i < entries.size() && entries[i].data() == runEnd + 1; ++i) {
            runEnd = entries[i].data() + entries[i].size();
        }
        out.add(runStart, static_cast<std::size_t>(runEnd - runStart));
        out.add(&LineFeed, 1);
    }
    out.flush();
    m_lineCount += static_cast<int>(entries.size());
}

void ConsoleWindow::reportError(std::string_view message, std::string_view hint)
{
    writeLine(m_errorFd, errorReportText(message));
    if (!hint.empty()) {
        writeLine(m_errorFd, hint);
    }
}

void ConsoleWindow::showFailureMessage(const std::string& text, const std::string& reason)
{
    writeLine(m_errorFd, text);
    if (!reason.empty()) {
        writeLine(m_errorFd, reason);
    }
}

} // namespace tessivar::cli
