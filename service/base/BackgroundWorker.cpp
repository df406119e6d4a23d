#include "BackgroundWorker.h"

namespace tessivar::service {

BackgroundWorker::BackgroundWorker(std::function<void()> ready)
    : m_ready(std::move(ready)), m_thread([this] { run(); })
{
}

BackgroundWorker::~BackgroundWorker()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void BackgroundWorker::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
        if (m_stop)
            return;
        std::packaged_task<void()> job = std::move(m_jobs.begin()->second);
        m_jobs.erase(m_jobs.begin());
        lock.unlock();
        job();
        if (m_ready)
            m_ready();
        lock.lock();
    }
}

} // namespace tessivar::service
