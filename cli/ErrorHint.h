#pragma once

#include <string>

namespace tessivar {
class SearchError;
}

namespace tessivar::cli {

// Where the searches go: the built-in address of the local service, and whether a service
// program was found to start there.
struct ServiceSituation
{
    bool builtInAddress = false;
    bool programFound = false;
};

// A second line for a failed fetch whose own text (the client's, kept as the first line) points
// nowhere for someone on the built-in address: an HTTP 404 there comes from another program
// holding the port, since the service always has its list; a refused connection means no
// service could be found or started. Empty for every other error, and for an address the user
// chose, whose owner knows what answers there.
std::string errorHint(const SearchError& error, const ServiceSituation& situation);

} // namespace tessivar::cli
