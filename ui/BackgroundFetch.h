#pragma once

#include "ListFetcher.h"

namespace tessivar {

// Runs another fetcher's Get on a worker thread while the calling (GUI) thread keeps painting:
// it spins an event loop that holds back user input and shows a busy cursor until the exchange
// has ended, then returns or rethrows the worker's error on the calling thread. To the caller
// it blocks exactly as the wrapped Get does.
class BackgroundFetch final : public ListFetcher
{
public:
    explicit BackgroundFetch(ListFetcher& fetcher) : m_fetcher(fetcher) {}

    void Get(const std::string& address, std::string& buffer) override;

private:
    ListFetcher& m_fetcher;
};

} // namespace tessivar
