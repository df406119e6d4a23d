#include "BackgroundFetch.h"

#include <QApplication>
#include <QEventLoop>

#include <exception>
#include <thread>

namespace tessivar {

namespace {

class BusyCursor final
{
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

} // namespace

void BackgroundFetch::Get(const std::string& address, std::string& buffer)
{
    const BusyCursor busy;
    QEventLoop loop;
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            m_fetcher.Get(address, buffer);
        } catch (...) {
            error = std::current_exception();
        }
        // Queued, so that quit() runs inside exec() on the GUI thread even when the exchange
        // ends before the loop has started.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace tessivar
