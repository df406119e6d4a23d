#include "TransferLoop.h"

#include "ServiceLimits.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tessivar::service {

namespace {

// libcurl's global state is set up once per process and never torn down: other threads may
// still hold handles while static destructors run.
void initialiseProcess()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("libcurl could not be initialised");
    });
}

struct QueuedTransfer
{
    EasyHandle easy;
    TransferLoop::Done done;
};

} // namespace

struct TransferLoop::Impl
{
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    std::size_t maxInFlight = 1;

    std::deque<QueuedTransfer> urgent;
    std::deque<QueuedTransfer> normal;

    // Transfers in flight, each in a slot that travels as the handle's private pointer. Slots
    // are kept and reused, so a steady stream of transfers allocates nothing here.
    struct Slot
    {
        CURL* easy = nullptr;
        Done done;
        std::chrono::steady_clock::duration awayAtStart{};
    };
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<Slot*> freeSlots;
    std::size_t inFlight = 0;

    // The time the loop was away from its transfers, summed over the stretches that have ended,
    // and when the present stretch began (the last look at them).
    std::chrono::steady_clock::duration away{};
    std::chrono::steady_clock::time_point lastLook = std::chrono::steady_clock::now();

    // The time away up to now, the present stretch included.
    std::chrono::steady_clock::duration awayNow() const
    {
        const auto stretch = std::chrono::steady_clock::now() - lastLook;
        return away +
               std::max(stretch - std::chrono::steady_clock::duration(limits::LoopTurnAllowance),
                        std::chrono::steady_clock::duration::zero());
    }

    // The transfers are looked at: a stretch away from them ends.
    void looked()
    {
        away = awayNow();
        lastLook = std::chrono::steady_clock::now();
    }
    // A wait for the transfers ended: the loop was with them all along.
    void waited() { lastLook = std::chrono::steady_clock::now(); }

    void fillWindow()
    {
        while (inFlight < maxInFlight && (!urgent.empty() || !normal.empty())) {
            auto& from = urgent.empty() ? normal : urgent;
            QueuedTransfer next = std::move(from.front());
            from.pop_front();

            if (freeSlots.empty()) {
                slots.push_back(std::make_unique<Slot>());
                freeSlots.push_back(slots.back().get());
            }
            Slot* slot = freeSlots.back();
            CURL* easy = next.easy.get();
            curl_easy_setopt(easy, CURLOPT_PRIVATE, slot);
            if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
                next.done(easy, CURLE_FAILED_INIT, std::chrono::milliseconds(0));
                continue;
            }
            freeSlots.pop_back();
            slot->easy = next.easy.release();
            slot->done = std::move(next.done);
            slot->awayAtStart = awayNow();
            ++inFlight;
        }
    }

    void perform()
    {
        int running = 0;
        curl_multi_perform(multi, &running);
    }

    // Hands every ended transfer to its Done; returns how many ended.
    std::size_t finishEnded()
    {
        std::size_t ended = 0;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;
            void* privateData = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &privateData);
            auto* slot = static_cast<Slot*>(privateData);
            curl_multi_remove_handle(multi, easy);

            EasyHandle owner(easy);
            Done done = std::move(slot->done);
            const auto unattended = std::chrono::duration_cast<std::chrono::milliseconds>(
                awayNow() - slot->awayAtStart);
            slot->done = nullptr;
            slot->easy = nullptr;
            freeSlots.push_back(slot);
            --inFlight;
            ++ended;
            done(easy, result, unattended);
        }
        return ended;
    }

    // Ends what has ended and starts what the freed places allow, until nothing more ends or
    // the caller's turn is due: while many lists arrive at once on a busy machine, ending them
    // one after another could otherwise keep the caller away from everything else for seconds.
    bool settle(std::chrono::steady_clock::time_point due)
    {
        bool anyEnded = false;
        while (finishEnded() > 0) {
            anyEnded = true;
            fillWindow();
            perform();
            if (std::chrono::steady_clock::now() >= due)
                break; // what ended meanwhile is handed over in the next turn
        }
        return anyEnded;
    }
};

TransferLoop::TransferLoop(std::size_t maxInFlight) : m_impl(std::make_unique<Impl>())
{
    initialiseProcess();
    m_impl->maxInFlight = std::max<std::size_t>(maxInFlight, 1);
    m_impl->multi = curl_multi_init();
    if (!m_impl->multi)
        throw std::runtime_error("libcurl could not create a transfer loop");
    m_impl->slots.reserve(m_impl->maxInFlight);
    m_impl->freeSlots.reserve(m_impl->maxInFlight);
}

TransferLoop::~TransferLoop()
{
    for (const auto& slot : m_impl->slots) {
        if (slot->easy) {
            curl_multi_remove_handle(m_impl->multi, slot->easy);
            curl_easy_cleanup(slot->easy);
            slot->easy = nullptr;
        }
    }
    // The share outlives every handle that may hold it, queued ones too.
    m_impl->urgent.clear();
    m_impl->normal.clear();
    if (m_impl->share)
        curl_share_cleanup(m_impl->share);
    curl_multi_cleanup(m_impl->multi);
}

CURLSH* TransferLoop::tlsSessions()
{
    if (!m_impl->share) {
        m_impl->share = curl_share_init();
        if (m_impl->share && curl_share_setopt(m_impl->share, CURLSHOPT_SHARE,
                                               CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
            curl_share_cleanup(m_impl->share);
            m_impl->share = nullptr;
        }
    }
    return m_impl->share;
}

void TransferLoop::add(EasyHandle easy, Done done, Priority priority)
{
    // Name lookups run on resolver threads; signals must never be used to time them out.
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    auto& queue = priority == Priority::Urgent ? m_impl->urgent : m_impl->normal;
    queue.push_back(QueuedTransfer{std::move(easy), std::move(done)});
}

void TransferLoop::runOnce(std::chrono::milliseconds wait)
{
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, INT_MAX);
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // What was left unread since the last look is read now; the loop's own work since then is
    // the time it was away.
    m_impl->looked();
    m_impl->fillWindow();
    m_impl->perform();
    if (m_impl->settle(due))
        return;
    m_impl->looked();
    curl_multi_poll(m_impl->multi, nullptr, 0, static_cast<int>(ms), nullptr);
    m_impl->waited();
    m_impl->perform();
    m_impl->settle(due);
}

void TransferLoop::runUntilIdle()
{
    using namespace std::chrono_literals;
    while (inFlight() > 0 || queued() > 0)
        runOnce(1s);
}

void TransferLoop::wakeup()
{
    curl_multi_wakeup(m_impl->multi);
}

std::size_t TransferLoop::inFlight() const
{
    return m_impl->inFlight;
}

std::size_t TransferLoop::queued() const
{
    return m_impl->urgent.size() + m_impl->normal.size();
}

} // namespace tessivar::service
