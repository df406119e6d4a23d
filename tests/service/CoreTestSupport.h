#pragma once

// Helpers of the service's own unit tests: a clock the test moves, a scripted network for the
// engine, and a blocking HTTP/1.1 client with a deadline on every step for the front end.

#include "Clock.h"
#include "EngineNetwork.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tessivar::service::testing {

using namespace std::chrono_literals;

// Both times start together; advance() moves both, stepWall() only the wall clock (as someone
// setting it would).
// What a real network needs to check against one judge, for tests that never get to checking.
inline CheckSettings oneJudge(std::string url, std::chrono::milliseconds connectTimeout,
                              std::chrono::milliseconds timeout)
{
    CheckSettings settings;
    settings.judgeUrls = {std::move(url)};
    settings.connectTimeout = connectTimeout;
    settings.timeout = timeout;
    return settings;
}

class ManualClock final : public Clock
{
public:
    explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'800'000'000)))
        : m_wallMs(std::chrono::milliseconds(start.time_since_epoch()).count())
    {
    }
    TimePoint now() const override
    {
        return std::chrono::floor<std::chrono::seconds>(
            std::chrono::sys_time<std::chrono::milliseconds>(
                std::chrono::milliseconds(m_wallMs.load())));
    }
    Monotonic monotonicNow() const override
    {
        return Monotonic(std::chrono::milliseconds(m_monotonicMs.load()));
    }
    void advance(std::chrono::milliseconds by)
    {
        m_wallMs += by.count();
        m_monotonicMs += by.count();
    }
    void stepWall(std::chrono::milliseconds by) { m_wallMs += by.count(); }

private:
    std::atomic<std::int64_t> m_wallMs;
    // Far from zero, so that a default time point is long past.
    std::atomic<std::int64_t> m_monotonicMs{1'000'000'000};
};

// A temporary directory removed with the fixture.
class TempDir
{
public:
    TempDir()
    {
        std::random_device random;
        m_path = std::filesystem::temp_directory_path() /
                 ("tessivar-core-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(m_path);
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Answers fetches from a table of URLs and checks from a function, each on the next runOnce;
// records what was asked. Only the engine's thread calls it, except wakeup().
class FakeNetwork final : public EngineNetwork
{
public:
    std::map<std::string, SourceResult> sources;
    std::function<CheckOutcome(const Candidate&)> outcome = [](const Candidate& c) {
        return CheckOutcome{c, false, {}, {}, {}, Anonymity::Elite, "dead"};
    };
    TargetProfile profile = TargetProfile{
        {JudgeProfile{
            "http://127.0.0.1/judge", true, "127.0.0.1", JudgeFormat::Echo, true, true, false, {}}},
        false,
        false,
        {}};

    // Fetches answer this long after they were asked (real time), or not while held: all of
    // them, or those of one URL.
    std::chrono::milliseconds fetchDelay{0};
    std::atomic<bool> fetchesHeld{false};
    void holdSource(const std::string& url, bool held)
    {
        {
            std::lock_guard lock(m_mutex);
            if (held)
                m_heldSources.insert(url);
            else
                m_heldSources.erase(url);
        }
        wakeup();
    }
    // A proxy that answers after `answersAfter` and whose check ends as libcurl's would: it
    // passes when the loop gets to it within `timeout` of the start, else it timed out.
    std::optional<Candidate> slowProxy;
    std::chrono::milliseconds answersAfter{0};
    std::chrono::milliseconds timeout{0};
    std::atomic<bool> slowProxyEnded{false};

    std::vector<std::string> fetched;   // in order
    std::vector<Candidate> checked;     // in the order the checks ended
    std::vector<CheckOutcome> outcomes; // the same order
    std::atomic<std::size_t> checks{0};
    std::atomic<std::size_t> profiles{0};
    std::optional<TargetProfile> profileInUse; // what the engine handed to the checker

    void fetch(const SourceRequest& request, SourceFetcher::Done done) override
    {
        fetched.push_back(request.url);
        lastRequest[request.url] = request;
        const auto it = sources.find(request.url);
        SourceResult result = it != sources.end() ? it->second : SourceResult{};
        m_timed.push_back(Timed{std::chrono::steady_clock::now() + fetchDelay, true, std::nullopt,
                                [done = std::move(done), result](bool) { done(result); },
                                request.url});
    }
    void profileTarget(std::function<void(TargetProfile)> done) override
    {
        ++profiles;
        m_ready.emplace_back([done = std::move(done), p = profile] { done(p); });
    }
    void setProfile(TargetProfile p) override { profileInUse = std::move(p); }
    // While held, checks started do not end; released, they end on the next turn.
    void holdChecks(bool held)
    {
        {
            std::lock_guard lock(m_mutex);
            m_checksHeld = held;
        }
        wakeup();
    }
    std::size_t checksHeld()
    {
        std::lock_guard lock(m_mutex);
        return m_heldChecks.size();
    }

    void check(const Candidate& candidate, ProxyChecker::Done done, Priority) override
    {
        auto end = [this, candidate, done = std::move(done)](bool late) {
            checked.push_back(candidate);
            CheckOutcome o = outcome(candidate);
            if (late)
                o = CheckOutcome{candidate, false, {}, {}, {}, Anonymity::Elite, "timed out"};
            outcomes.push_back(o);
            if (slowProxy && candidate == *slowProxy)
                slowProxyEnded = true;
            ++checks;
            done(o);
        };
        if (slowProxy && candidate == *slowProxy) {
            const auto start = std::chrono::steady_clock::now();
            m_timed.push_back(
                Timed{start + answersAfter, false, start + timeout, std::move(end), {}});
            return;
        }
        std::lock_guard lock(m_mutex);
        (m_checksHeld ? m_heldChecks : m_ready).emplace_back([end = std::move(end)] {
            end(false);
        });
    }
    void runOnce(std::chrono::milliseconds wait) override
    {
        // Like libcurl, what has ended is judged when the loop comes round, before any callback.
        const auto now = std::chrono::steady_clock::now();
        auto next = now + wait;
        const auto held = [this](const Timed& timed) {
            std::lock_guard lock(m_mutex);
            return timed.fetch && (fetchesHeld || m_heldSources.contains(timed.url));
        };
        {
            std::lock_guard lock(m_mutex);
            if (!m_checksHeld) {
                for (auto& run : m_heldChecks)
                    m_ready.push_back(std::move(run));
                m_heldChecks.clear();
            }
        }
        for (auto it = m_timed.begin(); it != m_timed.end();) {
            if (it->at <= now && !held(*it)) {
                const bool late = it->deadline && now > *it->deadline;
                m_ready.emplace_back([run = std::move(it->run), late] { run(late); });
                it = m_timed.erase(it);
            } else {
                next = std::min(next, std::max(it->at, now + 5ms));
                ++it;
            }
        }
        if (m_ready.empty()) {
            std::unique_lock lock(m_mutex);
            m_woken.wait_until(lock, next, [this] { return m_wakeups > 0; });
            m_wakeups = 0;
            return;
        }
        auto ready = std::move(m_ready);
        m_ready.clear();
        for (auto& run : ready)
            run();
    }
    void wakeup() override
    {
        std::lock_guard lock(m_mutex);
        ++m_wakeups;
        m_woken.notify_all();
    }

    std::map<std::string, SourceRequest> lastRequest;

private:
    struct Timed
    {
        std::chrono::steady_clock::time_point at;
        bool fetch = false;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::function<void(bool late)> run;
        std::string url; // of a fetch
    };
    std::vector<Timed> m_timed;
    std::deque<std::function<void()>> m_ready;
    std::mutex m_mutex;
    std::condition_variable m_woken;
    int m_wakeups = 0;
    std::set<std::string> m_heldSources;
    bool m_checksHeld = false;
    std::deque<std::function<void()>> m_heldChecks;
};

// Waits for a condition, polling, up to a bound; true when it came.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = 10s)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct HttpAnswer
{
    int status = 0; // 0: the connection closed or timed out before an answer
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

// One TCP connection to 127.0.0.1:port; every read waits at most the deadline.
class HttpTestClient
{
public:
    // from: the loopback address the connection comes from. made: an IPv4 socket to connect
    // instead of a new one (one made by another user), taken over.
    explicit HttpTestClient(std::uint16_t port, std::chrono::milliseconds deadline = 10s,
                            const char* from = nullptr, int made = -1)
        : m_deadline(deadline)
    {
        m_fd = made >= 0 ? made : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                ADD_FAILURE() << "bind " << from << ": " << std::strerror(errno);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    ~HttpTestClient() { ::close(m_fd); }
    HttpTestClient(const HttpTestClient&) = delete;
    HttpTestClient& operator=(const HttpTestClient&) = delete;

    void send(const std::string& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return; // the server may close on a bad request; reading tells
            sent += static_cast<std::size_t>(n);
        }
    }

    HttpAnswer get(const std::string& target, const std::string& extraHeaders = "")
    {
        send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n");
        return read();
    }

    // Reads one answer framed by Content-Length (or by the close).
    HttpAnswer read()
    {
        HttpAnswer answer;
        std::size_t headEnd;
        while ((headEnd = m_buffer.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return answer;
        const std::string head = m_buffer.substr(0, headEnd);
        m_buffer.erase(0, headEnd + 4);
        std::size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        answer.status = std::atoi(statusLine.substr(9, 3).c_str());
        while (lineEnd != std::string::npos) {
            const std::size_t next = head.find("\r\n", lineEnd + 2);
            const std::string line = head.substr(lineEnd + 2, next - lineEnd - 2);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
            }
            lineEnd = next;
        }
        if (const auto length = answer.headers.find("content-length");
            length != answer.headers.end()) {
            const auto size = std::stoul(length->second);
            while (m_buffer.size() < size)
                if (!fill())
                    break;
            answer.body = m_buffer.substr(0, size);
            m_buffer.erase(0, answer.body.size());
        } else {
            while (fill()) {
            }
            answer.body = std::move(m_buffer);
            m_buffer.clear();
        }
        return answer;
    }

    // True when the server closed the connection (read end of stream) within the deadline.
    bool closedByServer()
    {
        while (fill()) {
        }
        return m_closed;
    }

private:
    bool fill()
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(m_deadline.count())) <= 0)
            return false;
        char chunk[16384];
        const auto n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int m_fd = -1;
    std::chrono::milliseconds m_deadline;
    std::string m_buffer;
    bool m_closed = false;
};

} // namespace tessivar::service::testing
