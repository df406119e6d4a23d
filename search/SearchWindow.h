#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tessivar {

// What the search command needs of the window it runs in. The real window binds each operation
// to one of its controls; the command-line front end and the tests bring their own.
class SearchWindow
{
public:
    virtual ~SearchWindow() = default;

    // Index of the selected country row, or -1 when none is selected.
    virtual int selectedRow() const = 0;
    // The country list's item text (UTF-8) at row; raises EListError for a row outside the list.
    virtual std::string rowText(int row) const = 0;
    virtual void setStatusText(const std::string& text) = 0;
    virtual void clearList() = 0;
    // Appends each entry as one line of the result list, in order. Entries are raw bytes as the
    // service wrote them: views into the answer's buffer, in the answer's order, each followed
    // in that buffer by the line feed that ended it. They are valid during the call only.
    virtual void appendEntries(std::span<const std::string_view> entries) = 0;
    // Lines the result list holds, an empty last line not counted.
    virtual int lineCount() const = 0;
    virtual void setSearchEnabled(bool enabled) = 0;
    // Shows the search's failure message, captioned with the application title, and returns
    // once the user has closed it. reason is the service's own word on why its answer was empty
    // (UTF-8, as the service wrote it), shown below the message; empty when it gave none.
    virtual void showFailureMessage(const std::string& text, const std::string& reason) = 0;
};

} // namespace tessivar
