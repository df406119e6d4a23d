#pragma once

#include <chrono>
#include <cstddef>
#include <curl/curl.h>
#include <functional>
#include <memory>

// The service's one event loop for outgoing requests: a libcurl multi handle driven with
// curl_multi_poll, and a sliding window of at most maxInFlight transfers. Transfers beyond the
// window wait in a queue (urgent ones at its front) and start as others finish. Every transfer
// carries its own deadlines (set on the easy handle by whoever made it).
//
// libcurl's deadlines run on the wall clock, also while the loop is away from its transfers:
// running their callbacks, or doing its owner's work between two turns. An answer that arrived
// meanwhile waits unread, and the transfer may be timed out before it is read. The loop therefore
// tells each transfer's end how long it went unattended: every stretch between two looks at the
// transfers beyond limits::LoopTurnAllowance, while the transfer was in flight. Whoever judges a
// timeout can tell from it whether the far side or the loop used the time up.
//
// Not thread-safe: add() and run*() are called on the loop's own thread; only wakeup() may be
// called from any thread.
namespace tessivar::service {

struct EasyHandleDeleter
{
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;

// Urgent transfers start before every normal one that waits.
enum class Priority
{
    Normal,
    Urgent
};

class TransferLoop final
{
public:
    // Runs on the loop's thread once the transfer has ended, with libcurl's result and the time
    // it went unattended in flight; the handle is cleaned up after it returns.
    using Done =
        std::function<void(CURL* easy, CURLcode result, std::chrono::milliseconds unattended)>;

    explicit TransferLoop(std::size_t maxInFlight);
    ~TransferLoop();
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

    void add(EasyHandle easy, Done done, Priority priority = Priority::Normal);

    // Drives transfers for at most `wait` (less when one ends or wakeup() is called); returns
    // after calling the Done of every transfer that ended.
    void runOnce(std::chrono::milliseconds wait);
    // Drives transfers until none is in flight or queued.
    void runUntilIdle();
    // Makes a runOnce that is waiting return early. Any thread.
    void wakeup();

    std::size_t inFlight() const;
    std::size_t queued() const;

    // TLS sessions that transfers on this loop may resume from one another, for a transfer to
    // take with CURLOPT_SHARE; made on first use and kept until every transfer is gone. The
    // loop's one thread is the only one to touch it, so it needs no locks.
    CURLSH* tlsSessions();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tessivar::service
