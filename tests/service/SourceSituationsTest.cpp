// Sources as users far from their hosts meet them, through the engine on libcurl against loopback
// servers: places that refuse or stall before a working mirror, and a source that comes up later,
// found by the doubling retry. The clock is the test's: a retry minutes away is a step of the
// clock, not a wait. (The same through the program, with forward proxies: ServiceEndToEndTest.)

#include "CoreTestSupport.h"
#include "EngineNetwork.h"
#include "ScriptedServer.h"
#include "ServiceEngine.h"
#include "ServiceLimits.h"
#include "SourceCatalogue.h"
#include "SourceServer.h"
#include "Store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

namespace tessivar::service {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::TempDir;

enum class Place
{
    Refusing, // nothing listens
    Stalling, // accepts, reads the request, never answers
    HtmlPage, // answers 200 with a page that lists nothing, as a captive portal does
    Working,  // the list, from a mirror on loopback
};

struct SourceCase
{
    const char* name;
    std::vector<Place> places;
    // The working place answers 404 until this long after the start (the clock's time).
    std::chrono::seconds upAfter;
    bool otherSourceWorks; // a second source answers from the start
    std::size_t answered;  // the place that answered
    std::chrono::seconds answeredAt;
};

void PrintTo(const SourceCase& c, std::ostream* out)
{
    *out << c.name;
}

constexpr const char* TheList = "127.0.0.9:1\n127.0.0.10:1\n";
constexpr const char* OtherList = "127.0.0.11:1\n";

class SourceSituations : public ::testing::TestWithParam<SourceCase>
{
protected:
    ~SourceSituations() override
    {
        if (m_engine) {
            m_engine->stop();
            m_thread.join();
        }
    }

    void start(const EngineSettings& settings, FetchSettings fetching)
    {
        m_network = std::make_unique<CurlNetwork>(
            8,
            testing::oneJudge("http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()), 1s,
                              1s),
            std::move(fetching));
        EngineHooks hooks;
        hooks.publish = [this](std::shared_ptr<const ListSnapshot> s) {
            std::lock_guard lock(m_mutex);
            m_published = std::move(s);
        };
        m_engine = std::make_unique<ServiceEngine>(settings, *m_network, m_store, m_clock, hooks);
        m_thread = std::thread([this] { m_engine->run(); });
    }

    // The first source's places as last published.
    std::optional<SourcePlaces> places()
    {
        std::lock_guard lock(m_mutex);
        if (!m_published)
            return std::nullopt;
        for (const auto& [id, p] : m_published->status().places)
            if (p.urls.front() == m_firstUrl)
                return p;
        return std::nullopt;
    }

    TempDir m_dir;
    Store m_store{m_dir.path() / "state.sqlite3"};
    ManualClock m_clock;
    std::string m_firstUrl;
    std::mutex m_mutex;
    std::shared_ptr<const ListSnapshot> m_published;
    // The engine's thread writes to the members above, so it comes last and is gone first.
    std::unique_ptr<CurlNetwork> m_network;
    std::unique_ptr<ServiceEngine> m_engine;
    std::thread m_thread;
};

TEST_P(SourceSituations, TheWorkingPlaceIsFoundAndEveryPlaceSaysWhatHappened)
{
    const SourceCase& c = GetParam();
    test::SourceServer mirror;
    test::ScriptedServer stalling;
    test::ScriptedServer portal;
    const std::string dead = "http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort());

    std::vector<std::string> urls;
    for (const Place place : c.places) {
        switch (place) {
        case Place::Refusing:
            urls.push_back(dead + "/list.txt");
            break;
        case Place::Stalling:
            for (int i = 0; i < 4; ++i)
                stalling.enqueue(test::Script().readRequest());
            urls.push_back(stalling.baseUrl() + "/list.txt");
            break;
        case Place::HtmlPage: {
            const std::string page = "<html><body>请先登录 127.0.0.1</body></html>";
            for (int i = 0; i < 4; ++i)
                portal.enqueue(test::Script()
                                   .readRequest()
                                   .send("HTTP/1.1 200 OK\r\nContent-Type: text/html; "
                                         "charset=utf-8\r\nContent-Length: " +
                                         std::to_string(page.size()) + "\r\n\r\n" + page)
                                   .close());
            urls.push_back(portal.baseUrl() + "/list.txt");
            break;
        }
        case Place::Working:
            urls.push_back(mirror.url("/list.txt"));
            break;
        }
    }
    if (c.upAfter == 0s)
        mirror.setBody("/list.txt", TheList);
    m_firstUrl = urls.front();

    EngineSettings settings;
    settings.sources = {
        {urls.front(), ProxyType::Http, std::vector<std::string>(urls.begin() + 1, urls.end())}};
    if (c.otherSourceWorks) {
        mirror.setBody("/other.txt", OtherList);
        settings.sources.push_back({mirror.url("/other.txt"), ProxyType::Http});
    }
    settings.allowPrivateAddresses = true;
    settings.concurrency = 4;
    settings.version = "test";
    FetchSettings fetching;
    fetching.connectTimeout = 1s;
    fetching.timeout = 1h; // never reached: a silent place is given up for its silence
    fetching.silenceTimeout = 1s;
    fetching.allowPrivateAddresses = true;
    const Clock::TimePoint startedAt = m_clock.now();
    start(settings, fetching);

    // Each attempt ends with the list or with the next attempt set; the clock then steps to it.
    std::optional<SourcePlaces> p;
    for (int attempt = 0; attempt < 10; ++attempt) {
        ASSERT_TRUE(testing::eventually(
            [&] {
                p = places();
                return p && (p->answered || (p->nextAttempt && *p->nextAttempt > m_clock.now()));
            },
            20s))
            << "attempt " << attempt;
        if (p->answered)
            break;
        const auto wait = *p->nextAttempt - m_clock.now();
        if (m_clock.now() + wait - startedAt >= c.upAfter)
            mirror.setBody("/list.txt", TheList);
        m_clock.advance(wait);
    }
    ASSERT_TRUE(p->answered);
    EXPECT_EQ(*p->answered, c.answered);
    EXPECT_EQ(m_clock.now() - startedAt, c.answeredAt);
    for (std::size_t place = 0; place < urls.size(); ++place)
        EXPECT_EQ(p->errors.at(place).empty(), place >= c.answered)
            << urls[place] << ": " << p->errors.at(place);
    for (std::size_t place = 0; place < c.answered; ++place)
        if (c.places[place] == Place::HtmlPage) {
            EXPECT_EQ(p->errors.at(place), "无候选（text/html; charset=utf-8）");
        }

    // The answering place's list is the one taken.
    ASSERT_TRUE(testing::eventually(
        [&] { return m_store.counts(m_clock.now()).candidates == (c.otherSourceWorks ? 3u : 2u); },
        10s));
}

const SourceCase SourceCases[] = {
    {"RefusingAndStallingPlacesBeforeAMirror",
     {Place::Refusing, Place::Stalling, Place::Working},
     0s,
     false,
     2,
     0s},
    // A page without a candidate is not the list: the mirror is asked in the same round.
    {"AnHtmlPageBeforeAMirror", {Place::HtmlPage, Place::Working}, 0s, false, 1, 0s},
    // Nothing was ever fetched: retried every minute, so found at the second minute.
    {"UpAfterNinetySecondsAlone", {Place::Working}, 90s, false, 0, 120s},
    // Another source answered: retried after one minute, then two more.
    {"UpAfterNinetySecondsBesideAWorkingSource",
     {Place::Refusing, Place::Working},
     90s,
     true,
     1,
     180s},
};

INSTANTIATE_TEST_SUITE_P(Table, SourceSituations, ::testing::ValuesIn(SourceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The built-in sources as a user in mainland China meets them: every place abroad accepts the
// connection and never answers, and the list sites in China answer with copies of their pages,
// each at the address and path its built-in source reads. Even with every source abroad listed
// ahead of them (as in a state from before they were added), the sites in China are all fetched
// at once, each page once, and their candidates are stored while every fetch abroad still waits.
TEST(SourcesFromMainlandChina, AreReadWhileEveryFetchAbroadStillWaits)
{
    struct Page
    {
        const char* path;
        const char* file;
    };
    const std::map<std::string, std::vector<Page>> sites = {
        {"www.89ip.cn",
         {{"/index_1.html", "89ip-index_1.html"}, {"/index_2.html", "89ip-index_2.html"}}},
        {"www.kuaidaili.com",
         {{"/free/inha/", "kuaidaili-inha.html"}, {"/free/intr/", "kuaidaili-intr.html"}}},
        {"www.docip.net", {{"/data/free.json", "docip-free.json"}}},
        {"www.ip3366.net",
         {{"/free/?stype=1", "ip3366-stype_1.html"}, {"/free/?stype=3", "ip3366-stype_3.html"}}},
    };
    std::map<std::string, std::unique_ptr<test::SourceServer>> servers;
    for (const auto& [host, pages] : sites) {
        auto& server = servers[host] = std::make_unique<test::SourceServer>();
        for (const Page& page : pages) {
            std::ifstream in(std::string(TESSIVAR_TEST_PAGES) + "/" + page.file);
            ASSERT_TRUE(in) << page.file;
            server->setBody(page.path, std::string(std::istreambuf_iterator<char>(in), {}));
        }
    }
    test::ScriptedServer abroad;

    EngineSettings settings;
    std::vector<SourceSpec> inChina;
    std::vector<std::pair<test::SourceServer*, std::string>> pagesRead;
    for (const SourceSpec& spec : defaultSources()) {
        const std::size_t hostStart = spec.url.find("://") + 3;
        const std::size_t pathStart = spec.url.find('/', hostStart);
        const std::string host = spec.url.substr(hostStart, pathStart - hostStart);
        const auto server = servers.find(host);
        if (server == servers.end()) {
            // Its first place stalls, so the others are never tried.
            abroad.enqueue(test::Script().readRequest());
            settings.sources.push_back(
                {abroad.baseUrl() + "/" + std::to_string(settings.sources.size()), spec.label});
            continue;
        }
        const std::string path = spec.url.substr(pathStart);
        inChina.push_back({server->second->url(path), spec.label});
        pagesRead.emplace_back(server->second.get(), path);
    }
    ASSERT_EQ(pagesRead.size(), 7u) << "a page of the sites in China without its copy here";
    const std::size_t abroadCount = settings.sources.size();
    settings.sources.insert(settings.sources.end(), inChina.begin(), inChina.end());
    settings.allowPrivateAddresses = true;
    settings.concurrency = 4;
    settings.version = "test";
    FetchSettings fetching;
    fetching.connectTimeout = 10s;
    fetching.timeout = 1h;
    fetching.silenceTimeout = 1h; // what waits abroad waits for the whole test
    fetching.allowPrivateAddresses = true;

    // A test mapping of the pages' addresses to countries.
    EngineHooks hooks;
    hooks.countryOf = [](std::string_view address) -> std::string {
        for (const auto& [prefix, country] :
             {std::pair{"127.86.", "CN"}, {"127.1.", "US"}, {"127.81.", "JP"}, {"127.49.", "DE"}})
            if (address.starts_with(prefix))
                return country;
        return "";
    };
    TempDir dir;
    Store store(dir.path() / "state.sqlite3");
    ManualClock clock;
    CurlNetwork network(
        settings.concurrency + limits::ExtraTransfers,
        testing::oneJudge("http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()), 1s, 1s),
        fetching);
    ServiceEngine engine(settings, network, store, clock, hooks);
    std::thread thread([&] { engine.run(); });
    struct Stop
    {
        ServiceEngine& engine;
        std::thread& thread;
        ~Stop()
        {
            engine.stop();
            thread.join();
        }
    } stop{engine, thread};

    const auto fetched = [&] {
        std::size_t count = 0;
        for (const SourceRecord& source : store.sources())
            count += source.lastSuccess.has_value();
        return count;
    };
    ASSERT_TRUE(testing::eventually([&] { return fetched() == inChina.size(); }, 30s));
    EXPECT_EQ(abroad.connectionCount(), static_cast<int>(abroadCount));
    for (const SourceRecord& source : store.sources())
        EXPECT_EQ(source.lastFetch.has_value(), source.lastSuccess.has_value()) << source.url;
    for (const auto& [server, path] : pagesRead)
        EXPECT_EQ(server->requests(path), 1) << path;

    // Candidates by country: every address and port of a page without a protocol is tried as
    // each of the four types.
    std::map<std::string, std::size_t> byCountry;
    for (const char* country : {"CN", "US", "JP", "DE"})
        byCountry[country] = store.takeStale(country, clock.now() + 24h, 1000, {}).size();
    const std::map<std::string, std::size_t> expected = {
        {"CN", 4 * (4 + 2 + 3 + 3 + 2) + 2}, {"US", 4 + 1}, {"JP", 1}, {"DE", 1}};
    EXPECT_EQ(byCountry, expected);
}

} // namespace
} // namespace tessivar::service
