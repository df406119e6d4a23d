/*
 * Replaces the country database in use with a newer download while other threads keep reading it.
 * poll decides whether to fetch, the fetch's callback enters downloaded, which tests, stores and
 * swaps in the file, and finish records and logs how the attempt ended. m_mutex guards m_current
 * and m_status, which other threads read; m_nextCheck and m_inFlight have no lock and rely on poll
 * and the callback running on the same thread.
 */
#include "CountryDatabaseUpdater.h"

#include "ServiceLimits.h"
#include "WholeFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tessivar::service {

namespace {

constexpr std::chrono::hours CheckEvery{24};

std::string builtText(const CountryDatabase& database)
{
    return isoTime(database.buildTime()).substr(0, 10);
}

} // namespace

// initial must not be null, as its build time is read at once. The clock is kept by reference and
// must outlive the updater.
CountryDatabaseUpdater::CountryDatabaseUpdater(Settings settings,
                                               std::shared_ptr<const CountryDatabase> initial,
                                               std::string origin, const Clock& clock, Log log)
    : m_settings(std::move(settings)), m_clock(clock), m_log(std::move(log)),
      m_current(std::move(initial))
{
    m_status.built = m_current->buildTime();
    m_status.origin = std::move(origin);
}

// Hands out shared ownership, so a database swapped out meanwhile lives until its last reader lets
// go.
std::shared_ptr<const CountryDatabase> CountryDatabaseUpdater::current() const
{
    std::lock_guard lock(m_mutex);
    return m_current;
}

DatabaseStatus CountryDatabaseUpdater::status() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

void CountryDatabaseUpdater::poll(EngineNetwork& network)
{
    if (m_settings.url.empty() || m_inFlight)
        return;
    // When a look is due is the monotonic clock's to say: a wall clock set back a week must not
    // stop the renewal, nor one set forward make it download twice. The age compares the wall
    // clock with the database's own build date, both times of the calendar.
    const Clock::Monotonic at = m_clock.monotonicNow();
    if (m_nextCheck && at < *m_nextCheck)
        return;
    // Set before the age is known, so a database still young enough and a failed download both
    // wait 24 hours for the next look.
    m_nextCheck = at + CheckEvery;
    const TimePoint now = m_clock.now();
    if (now - current()->buildTime() <= m_settings.maxAge)
        return;
    // Set before fetch, so that the callback can clear it even if it should run inside that call.
    // The lock below is released before fetch for the same reason, since finish takes it again.
    m_inFlight = true;
    {
        std::lock_guard lock(m_mutex);
        m_status.lastAttempt = now;
        m_status.lastResult.clear(); // shown as under way, not as the previous attempt's end
    }
    SourceRequest request{m_settings.url, {}, {}, limits::MaxDatabaseBytes};
    // The callback holds a bare this, so the updater must still exist when the request ends.
    network.fetch(request, [this](const SourceResult& result) { downloaded(result); });
}

void CountryDatabaseUpdater::downloaded(const SourceResult& result)
{
    m_inFlight = false;
    if (result.status != SourceResult::Status::Fetched) {
        finish("下载失败（" + result.failure + "）", true);
        return;
    }
    std::shared_ptr<const CountryDatabase> fresh;
    try {
        fresh = std::make_shared<const CountryDatabase>(result.body, m_settings.url);
    } catch (const std::exception&) {
        finish("下载的文件不是可读的 MMDB 数据库", true);
        return;
    }
    if (!fresh->isCountryDatabase()) {
        finish("下载的数据库不是国家数据库", true);
        return;
    }
    const auto inUse = current();
    if (fresh->buildTime() <= inUse->buildTime()) {
        finish("下载的数据库构建于 " + builtText(*fresh) + "，不比正在使用的新", true);
        return;
    }
    // Saved before the swap: if writing fails, the old database stays in use and the status keeps
    // describing it.
    try {
        replaceFile(m_settings.stateFile, result.body, Sync::BeforeRename, PrivateFile);
    } catch (const std::exception& e) {
        finish(std::string("无法保存下载的数据库（") + e.what() + "）", true);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_current = fresh;
        m_status.built = fresh->buildTime();
        m_status.origin = m_settings.url;
    }
    finish("已更新为构建于 " + builtText(*fresh) + " 的数据库", false);
}

void CountryDatabaseUpdater::finish(const std::string& result, bool failed)
{
    {
        std::lock_guard lock(m_mutex);
        m_status.lastResult = result;
    }
    // The lock is released by now because current() below takes the same mutex, which is not
    // recursive.
    if (!m_log)
        return;
    if (failed)
        m_log("国家数据库更新失败：" + result + "；继续使用构建于 " + builtText(*current()) +
              " 的数据库，明天再试");
    else
        m_log("国家数据库" + result + "（来自 " + m_settings.url + "）");
}

// The bundled file is opened outside the try block, so its failure reaches the caller, while a
// kept file that fails to open is passed over. On equal build times the bundled one wins.
std::pair<std::shared_ptr<const CountryDatabase>, std::string>
CountryDatabaseUpdater::openNewest(const std::filesystem::path& bundled,
                                   const std::optional<std::filesystem::path>& kept)
{
    auto database = std::make_shared<const CountryDatabase>(bundled);
    std::string origin = bundled.string();
    std::error_code error;
    if (kept && std::filesystem::exists(*kept, error)) {
        try {
            auto keptDatabase = std::make_shared<const CountryDatabase>(*kept);
            if (keptDatabase->isCountryDatabase() &&
                keptDatabase->buildTime() > database->buildTime()) {
                database = std::move(keptDatabase);
                origin = kept->string();
            }
        } catch (const std::exception&) {
            // A damaged download left behind: the bundled database serves, and the next good
            // download replaces it.
        }
    }
    return {std::move(database), std::move(origin)};
}

} // namespace tessivar::service
