#pragma once

#include "Clock.h"
#include "CountryDatabase.h"
#include "DatabaseStatus.h"
#include "SourceRequest.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Keeps the country database fresh while the service runs. When the database in use was built
// longer ago than the maximum age, it downloads the file (at start, then once a day, within
// limits::DatabaseDownloadTimeout), and uses the download only if it opens, is a country database,
// was built later than the one in use but not ahead of the clock, and does as well as the one in
// use on a fixed sample of the address space and on the candidates' addresses (see refusalOf):
// the same download and the same state always get the same answer. A good download is kept as
// STATE_DIR/country.mmdb (owner only, written beside it and renamed over it) and swapped in
// between two lookups; lookups made before keep the database they started with.
namespace tessivar::service {

class CountryDatabaseUpdater final
{
public:
    struct Settings
    {
        std::string url; // empty: never download
        std::chrono::hours maxAge{7 * 24};
        std::filesystem::path stateFile; // STATE_DIR/country.mmdb
        // Up to limits::DatabaseSampleSize of the candidates' addresses, spread over their
        // sources, the same ones for the same state; on the thread that polls.
        std::function<std::vector<std::string>()> sample;
    };
    using Log = std::function<void(const std::string& line)>;

    CountryDatabaseUpdater(Settings settings, std::shared_ptr<const CountryDatabase> initial,
                           std::string origin, const Clock& clock, Log log);

    // The database lookups use now. Any thread.
    std::shared_ptr<const CountryDatabase> current() const;
    DatabaseStatus status() const;

    // Starts a download through `fetch` when one is due. On the network's thread, as the
    // download's end is.
    void poll(const StartFetch& fetch);
    // Whether a download started by poll has not ended yet.
    bool downloading() const;

    // Why `fresh` must not replace `inUse`, in Chinese, or nothing when it may: it is not a
    // country database, is dated more than limits::DatabaseFutureSlack ahead of now, was not built
    // later, or does worse on the address-space sample or on the candidates' `sample` (refusalOf;
    // the candidates only when there are limits::DatabaseCandidateSampleLeast of them).
    static std::optional<std::string> refusal(const CountryDatabase& inUse,
                                              const CountryDatabase& fresh, TimePoint now,
                                              const std::vector<std::string>& sample);

    struct Opened
    {
        std::shared_ptr<const CountryDatabase> database;
        std::string origin;
        std::string passedOver; // why the kept download was not taken, when it was there
    };
    // Of the base database (bundled, or the system's) and the download kept in the state folder,
    // the one to use at start: the kept one when it opens and refusal() has nothing against it.
    static Opened openNewest(std::shared_ptr<const CountryDatabase> base, std::string baseOrigin,
                             const std::optional<std::filesystem::path>& kept, TimePoint now,
                             const std::vector<std::string>& sample);

private:
    void downloaded(const SourceResult& result);
    void finish(const std::string& result, bool failed);

    Settings m_settings;
    const Clock& m_clock;
    Log m_log;
    mutable std::mutex m_mutex;
    std::shared_ptr<const CountryDatabase> m_current;
    DatabaseStatus m_status;
    std::optional<Clock::Monotonic> m_nextCheck;
    bool m_inFlight = false;
    std::vector<std::string> m_sample; // taken when the download started
};

} // namespace tessivar::service
