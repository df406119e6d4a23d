#pragma once

#include "Clock.h"
#include "CountryDatabase.h"
#include "EngineNetwork.h"
#include "ListSnapshot.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Keeps the country database fresh while the service runs. When the database in use was built
// longer ago than the maximum age, it downloads the file (at start, then once a day), and uses the
// download only if it opens, is a country database, and was built later than the one in use. A
// good download is kept as STATE_DIR/country.mmdb (written beside it and renamed over it) and
// swapped in between two lookups; lookups made before keep the database they started with.
namespace tessivar::service {

class CountryDatabaseUpdater final
{
public:
    struct Settings
    {
        std::string url; // empty: never download
        std::chrono::hours maxAge{7 * 24};
        std::filesystem::path stateFile; // STATE_DIR/country.mmdb
    };
    using Log = std::function<void(const std::string& line)>;

    CountryDatabaseUpdater(Settings settings, std::shared_ptr<const CountryDatabase> initial,
                           std::string origin, const Clock& clock, Log log);

    // The database lookups use now. Any thread.
    std::shared_ptr<const CountryDatabase> current() const;
    DatabaseStatus status() const;

    // Starts a download when one is due. On the network's thread, as the download's end is.
    void poll(EngineNetwork& network);

    // Of the bundled database and the one kept in the state folder, the one to use at start:
    // the kept one when it opens and was built later, else the bundled one (which must open).
    // Returns the database and where it came from.
    static std::pair<std::shared_ptr<const CountryDatabase>, std::string>
    openNewest(const std::filesystem::path& bundled,
               const std::optional<std::filesystem::path>& kept);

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
};

} // namespace tessivar::service
