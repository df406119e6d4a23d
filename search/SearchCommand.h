#pragma once

#include "ListFetcher.h"
#include "SearchWindow.h"

#include <string>
#include <string_view>

namespace tessivar {

// Shown when a search got an answer without a single entry.
inline constexpr std::string_view SearchFailureMessage = "因网络原因，搜索失败，请稍后再试！";

// Status text prefix; the searched country's display name follows directly.
inline constexpr std::string_view SearchStatusPrefix = "搜索：";

// Why the service sent an answer without entries: the text of the answer's second line after its
// leading "# ", without the line feed that must end it (and a carriage return before that).
// Empty when that line is not such a comment. A reason longer than limits::MaxReasonBytes is
// cut at a character boundary and ends in "…".
std::string emptyAnswerReason(std::string_view body);

// One press of the search button: clears the list, names the selected country in the status
// text, fetches that country's list from proxyListAddress + code with the search button
// disabled, appends every entry found, and shows the failure message, with the service's reason,
// when the list stays empty. Errors of the fetch are not caught: they leave with the search
// button enabled again.
void runSearch(SearchWindow& window, ListFetcher& fetcher, std::string_view proxyListAddress);

} // namespace tessivar
