#pragma once

#include "ConsoleWindow.h"
#include "ErrorHint.h"
#include "ListFetcher.h"

#include <span>
#include <string_view>

namespace tessivar::cli {

// Exit statuses of tessivar-search.
enum ExitStatus : int
{
    ExitAllFound = 0,
    ExitFetchFailed = 1,
    ExitUsage = 2,
    ExitNoEntries = 3,
};

// Runs one search per row, in order, through the same window and fetcher, as successive presses
// of the search button would. A failed fetch is reported and the next row is searched all the
// same, its error followed by errorHint's line for the situation. Returns ExitFetchFailed when any
// fetch failed, else ExitNoEntries when any search found nothing, else ExitAllFound.
int searchCountries(ConsoleWindow& window, ListFetcher& fetcher, std::string_view proxyListAddress,
                    std::span<const int> rows, const ServiceSituation& situation = {});

} // namespace tessivar::cli
