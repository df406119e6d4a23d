#include "CountryDatabaseUpdater.h"

#include "CountryAgreement.h"
#include "ServiceLimits.h"
#include "TimeText.h"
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

std::string builtText(const CountryDatabase& database)
{
    return isoTime(database.buildTime()).substr(0, 10);
}

} // namespace

CountryDatabaseUpdater::CountryDatabaseUpdater(Settings settings,
                                               std::shared_ptr<const CountryDatabase> initial,
                                               std::string origin, const Clock& clock, Log log)
    : m_settings(std::move(settings)), m_clock(clock), m_log(std::move(log)),
      m_current(std::move(initial))
{
    m_status.built = m_current->buildTime();
    m_status.origin = std::move(origin);
}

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

void CountryDatabaseUpdater::poll(const StartFetch& fetch)
{
    if (m_settings.url.empty() || m_inFlight)
        return;
    // When a look is due is the monotonic clock's to say: a wall clock set back a week must not
    // stop the renewal, nor one set forward make it download twice. The age compares the wall
    // clock with the database's own build date, both times of the calendar.
    const Clock::Monotonic at = m_clock.monotonicNow();
    if (m_nextCheck && at < *m_nextCheck)
        return;
    m_nextCheck = at + limits::DatabaseCheckEvery;
    const TimePoint now = m_clock.now();
    if (now - current()->buildTime() <= m_settings.maxAge)
        return;
    // The candidates are taken now, so that the download is judged on the state it started in.
    m_sample = m_settings.sample ? m_settings.sample() : std::vector<std::string>();
    m_inFlight = true;
    {
        std::lock_guard lock(m_mutex);
        m_status.lastAttempt = now;
        m_status.lastResult.clear(); // shown as under way, not as the previous attempt's end
    }
    SourceRequest request{
        m_settings.url, {}, {}, limits::MaxDatabaseBytes, limits::DatabaseDownloadTimeout};
    fetch(request, [this](const SourceResult& result) { downloaded(result); });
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
    if (const auto why = refusal(*current(), *fresh, m_clock.now(), m_sample)) {
        finish(*why, true);
        return;
    }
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
    if (!m_log)
        return;
    if (failed)
        m_log("国家数据库更新失败：" + result + "；继续使用构建于 " + builtText(*current()) +
              " 的数据库，" + std::to_string(limits::DatabaseCheckEvery.count()) + " 小时后再试");
    else
        m_log("国家数据库" + result + "（来自 " + m_settings.url + "）");
}

bool CountryDatabaseUpdater::downloading() const
{
    return m_inFlight;
}

std::optional<std::string> CountryDatabaseUpdater::refusal(const CountryDatabase& inUse,
                                                           const CountryDatabase& fresh,
                                                           TimePoint now,
                                                           const std::vector<std::string>& sample)
{
    if (!fresh.isCountryDatabase())
        return "下载的数据库不是国家数据库";
    if (fresh.buildTime() > now + limits::DatabaseFutureSlack)
        return "下载的数据库构建于 " + builtText(fresh) + "，比本机时钟晚超过 " +
               std::to_string(limits::DatabaseFutureSlack.count() / 24) + " 天";
    if (fresh.buildTime() <= inUse.buildTime())
        return "下载的数据库构建于 " + builtText(fresh) + "，不比正在使用的新";
    if (auto why = refusalOf(compareAddressSpace(inUse, fresh), SampleKind::AddressSpace))
        return why;
    // A handful of candidates says little, and one planted list could be most of them.
    if (sample.size() < limits::DatabaseCandidateSampleLeast)
        return std::nullopt;
    return refusalOf(compareCountries(inUse, fresh, sample), SampleKind::Candidates);
}

CountryDatabaseUpdater::Opened
CountryDatabaseUpdater::openNewest(std::shared_ptr<const CountryDatabase> base,
                                   std::string baseOrigin,
                                   const std::optional<std::filesystem::path>& kept, TimePoint now,
                                   const std::vector<std::string>& sample)
{
    Opened opened{std::move(base), std::move(baseOrigin), {}};
    std::error_code error;
    if (!kept || !std::filesystem::exists(*kept, error))
        return opened;
    try {
        auto keptDatabase = std::make_shared<const CountryDatabase>(*kept);
        // One older than the base (a newer base came with an upgrade) is simply outlived.
        if (keptDatabase->buildTime() <= opened.database->buildTime())
            return opened;
        // A download an earlier version took without these checks is judged as a new one would
        // be: an empty or future-dated file left behind must not make every start country-blind.
        if (auto why = refusal(*opened.database, *keptDatabase, now, sample)) {
            opened.passedOver = std::move(*why);
        } else {
            opened.database = std::move(keptDatabase);
            opened.origin = kept->string();
        }
    } catch (const std::exception&) {
        // A damaged download left behind: the base database serves, and the next good download
        // replaces it.
        opened.passedOver = "下载的文件不是可读的 MMDB 数据库";
    }
    return opened;
}

} // namespace tessivar::service
