#pragma once

#include "SearchWindow.h"

#include <string>
#include <string_view>

namespace tessivar::cli {

// The search command's window on a console: the selected row is set by the caller, entries go
// to the output descriptor as raw bytes, one line feed after each, and the failure message and
// error reports go to the error descriptor, one line each, their control characters escaped
// (escapeControls), as they may hold text from the network. The status text is not shown, so the
// output holds nothing but entries. Entries leave in a few large writes straight from the
// answer's buffer, never one write per entry. The service's reason for an empty answer follows the
// failure message on a line of its own.
class ConsoleWindow final : public SearchWindow
{
public:
    ConsoleWindow(int outputFd, int errorFd) : m_outputFd(outputFd), m_errorFd(errorFd) {}

    void selectRow(int row) { m_selectedRow = row; }
    // Writes the text the standard error report would show for message, on its own line, and
    // the hint, when there is one, on the next.
    void reportError(std::string_view message, std::string_view hint = {});

    int selectedRow() const override { return m_selectedRow; }
    std::string rowText(int row) const override;
    void setStatusText(const std::string&) override {}
    void clearList() override { m_lineCount = 0; }
    // Raises std::system_error when the output cannot be written.
    void appendEntries(std::span<const std::string_view> entries) override;
    int lineCount() const override { return m_lineCount; }
    void setSearchEnabled(bool) override {}
    void showFailureMessage(const std::string& text, const std::string& reason) override;

private:
    int m_outputFd;
    int m_errorFd;
    int m_selectedRow = -1;
    int m_lineCount = 0;
};

// The text with its control characters shown as \xHH, so that a service cannot drive the user's
// terminal through it. C1 controls written in UTF-8 (C2 80 to C2 9F) are escaped too.
std::string escapeControls(std::string_view text);

} // namespace tessivar::cli
