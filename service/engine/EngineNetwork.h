#pragma once

#include "ProxyChecker.h"
#include "SourceFetcher.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// What the engine asks of the network: fetch a source, profile the judges, check a
// candidate, and drive all of that. Callbacks run inside runOnce on the engine's thread. The
// service runs it on libcurl (CurlNetwork); tests hand the engine a scripted one.
namespace tessivar::service {

class EngineNetwork
{
public:
    virtual ~EngineNetwork() = default;

    virtual void fetch(const SourceRequest& request, SourceFetcher::Done done) = 0;
    // fetch, as handed to a stage that knows nothing of the engine (the database's renewal).
    StartFetch fetcher()
    {
        return [this](const SourceRequest& request, SourceFetcher::Done done) {
            fetch(request, std::move(done));
        };
    }
    virtual void profileTarget(std::function<void(TargetProfile)> done) = 0;
    virtual void setProfile(TargetProfile profile) = 0;
    virtual void check(const Candidate& candidate, ProxyChecker::Done done, Priority priority) = 0;

    // Drives the requests for at most wait, running the callbacks of those that ended.
    virtual void runOnce(std::chrono::milliseconds wait) = 0;
    // Makes a waiting runOnce return early. Any thread.
    virtual void wakeup() = 0;
};

// The real network: one TransferLoop shared by the source fetcher and the checker.
class CurlNetwork final : public EngineNetwork
{
public:
    CurlNetwork(std::size_t maxInFlight, const CheckSettings& settings, FetchSettings fetching);

    void fetch(const SourceRequest& request, SourceFetcher::Done done) override;
    void profileTarget(std::function<void(TargetProfile)> done) override;
    void setProfile(TargetProfile profile) override;
    void check(const Candidate& candidate, ProxyChecker::Done done, Priority priority) override;
    void runOnce(std::chrono::milliseconds wait) override;
    void wakeup() override;

private:
    TransferLoop m_loop;
    SourceFetcher m_fetcher;
    ProxyChecker m_checker;
};

} // namespace tessivar::service
