#include "SearchRun.h"

#include "Errors.h"
#include "SearchCommand.h"

namespace tessivar::cli {

int searchCountries(ConsoleWindow& window, ListFetcher& fetcher, std::string_view proxyListAddress,
                    std::span<const int> rows, const ServiceSituation& situation)
{
    bool fetchFailed = false;
    bool nothingFound = false;
    for (const int row : rows) {
        window.selectRow(row);
        try {
            runSearch(window, fetcher, proxyListAddress);
        } catch (const SearchError& error) {
            // What the window's error report would show; the next search goes ahead as a
            // further press of the button would.
            window.reportError(error.what(), errorHint(error, situation));
            fetchFailed = true;
            continue;
        }
        if (window.lineCount() == 0) {
            nothingFound = true;
        }
    }
    if (fetchFailed) {
        return ExitFetchFailed;
    }
    return nothingFound ? ExitNoEntries : ExitAllFound;
}

} // namespace tessivar::cli
