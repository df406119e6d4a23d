#include "SearchCommand.h"

#include "Countries.h"
#include "Errors.h"
#include "ProxyListParser.h"

#include <string>
#include <vector>

namespace tessivar {

namespace {

// Enables the search button again however the search ends, before an error goes on to be
// reported.
class SearchButtonHold final
{
public:
    explicit SearchButtonHold(SearchWindow& window) : m_window(window)
    {
        m_window.setSearchEnabled(false);
    }
    ~SearchButtonHold() { m_window.setSearchEnabled(true); }
    SearchButtonHold(const SearchButtonHold&) = delete;
    SearchButtonHold& operator=(const SearchButtonHold&) = delete;

private:
    SearchWindow& m_window;
};

} // namespace

void runSearch(SearchWindow& window, ListFetcher& fetcher, std::string_view proxyListAddress)
{
    window.clearList();

    const int row = window.selectedRow();
    window.setStatusText(std::string(SearchStatusPrefix) + window.rowText(row));
    if (row < 0 || static_cast<std::size_t>(row) >= CountryTable.size()) {
        throw EListError(row);
    }
    const std::string_view code = CountryTable[static_cast<std::size_t>(row)].code;

    std::string buffer;
    SearchButtonHold hold(window);

    std::string address(proxyListAddress);
    address += code;
    fetcher.Get(address, buffer);

    const std::vector<std::string_view> entries = ExtractProxyEntries(buffer);
    if (!entries.empty()) {
        window.appendEntries(entries);
    }
    // The buffer is no longer needed once its entries are in the list.
    std::string().swap(buffer);

    if (window.lineCount() == 0) {
        window.showFailureMessage(std::string(SearchFailureMessage));
    }
}

} // namespace tessivar
