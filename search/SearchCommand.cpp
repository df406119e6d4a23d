#include "SearchCommand.h"

#include "Countries.h"
#include "Limits.h"
#include "ProxyListParser.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tessivar {

namespace {

constexpr std::size_t EntryBatchSize = 16384;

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

std::string emptyAnswerReason(std::string_view body)
{
    constexpr std::string_view Marker = "# ";
    const std::size_t firstEnd = body.find('\n');
    if (firstEnd == std::string_view::npos) {
        return {};
    }
    std::string_view line = body.substr(firstEnd + 1);
    const std::size_t end = line.find('\n');
    if (end == std::string_view::npos || line.substr(0, Marker.size()) != Marker) {
        return {};
    }
    line = line.substr(Marker.size(), end - Marker.size());
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (line.size() <= limits::MaxReasonBytes) {
        return std::string(line);
    }
    // Never half a UTF-8 character: continuation bytes are 10xxxxxx.
    std::size_t cut = limits::MaxReasonBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80) {
        --cut;
    }
    return std::string(line.substr(0, cut)) + "…";
}

void runSearch(SearchWindow& window, ListFetcher& fetcher, std::string_view proxyListAddress)
{
    window.clearList();

    // The window's list raises EListError for a row it does not have, before anything is sent.
    const int row = window.selectedRow();
    window.setStatusText(std::string(SearchStatusPrefix) + window.rowText(row));
    const std::string_view code = countryAt(row).code;

    BodyBuffer buffer;
    SearchButtonHold hold(window);

    std::string address(proxyListAddress);
    address += code;
    fetcher.Get(address, buffer);

    // Entries reach the window in batches as the parser yields them: a list of millions of
    // entries never needs a second index of its whole size, and the window still takes many
    // lines at once.
    std::vector<std::string_view> batch;
    batch.reserve(std::min<std::size_t>(EntryBatchSize, buffer.size() / 8 + 1));
    ExtractProxyEntries(buffer.view(), [&window, &batch](std::string_view entry) {
        batch.push_back(entry);
        if (batch.size() == EntryBatchSize) {
            window.appendEntries(batch);
            batch.clear();
        }
    });
    if (!batch.empty()) {
        window.appendEntries(batch);
    }
    const bool empty = window.lineCount() == 0;
    const std::string reason = empty ? emptyAnswerReason(buffer.view()) : std::string();
    // The buffer is no longer needed once its entries are in the list.
    buffer = BodyBuffer();

    if (empty) {
        window.showFailureMessage(std::string(SearchFailureMessage), reason);
    }
}

} // namespace tessivar
