#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

// Runs jobs too long for the engine's thread (reading a fetched list, counting the state) one
// after another on a thread of its own, the lowest rank first and, among equal ranks, in the
// order they were posted. A job touches only what it was given; its result comes back as a future
// that the engine's thread looks at, and `ready` is called once that future is ready, to wake the
// engine's thread. Destroying the worker drops the jobs not yet started and waits for the one
// running.
namespace tessivar::service {

class BackgroundWorker final
{
public:
    explicit BackgroundWorker(std::function<void()> ready);
    ~BackgroundWorker();
    BackgroundWorker(const BackgroundWorker&) = delete;
    BackgroundWorker& operator=(const BackgroundWorker&) = delete;

    // Jobs of a lower rank run first.
    template <typename Job>
    auto post(Job job, std::size_t rank = 0) -> std::future<std::invoke_result_t<Job&>>
    {
        std::packaged_task<std::invoke_result_t<Job&>()> task(std::move(job));
        auto result = task.get_future();
        {
            std::lock_guard lock(m_mutex);
            // A multimap keeps equal keys in the order they were inserted.
            m_jobs.emplace(rank, [task = std::move(task)]() mutable { task(); });
        }
        m_wake.notify_one();
        return result;
    }

private:
    void run();

    std::function<void()> m_ready;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::multimap<std::size_t, std::packaged_task<void()>> m_jobs; // by rank
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace tessivar::service
