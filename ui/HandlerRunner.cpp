#include "HandlerRunner.h"

#include "ErrorReportBox.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMessageBox>
#include <QWidget>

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

HandlerRunner::HandlerRunner(QWidget& window) : m_window(window) {}

HandlerRunner::~HandlerRunner() = default;

void HandlerRunner::run(const std::function<void()>& handler)
{
    ++m_running;
    reportErrorsOf([&] {
        try {
            handler();
        } catch (const Abandoned&) {
            // The window is closing; there is nobody left to tell.
        }
    });
    --m_running;
    if (m_running == 0 && m_closeRequested) {
        m_closeRequested = false;
        m_window.close();
    }
}

void HandlerRunner::waitForWorker(const std::function<void()>& work,
                                  const std::function<void()>& abandon)
{
    const BusyCursor busy;
    QEventLoop loop;
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        // Queued, so that quit() runs inside exec() on this thread even when the work ends
        // before the loop has started.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    m_abandonWork = abandon;
    qApp->installEventFilter(this);
    loop.exec();
    qApp->removeEventFilter(this);
    m_abandonWork = nullptr;
    worker.join();
    if (m_closeRequested) {
        throw Abandoned{};
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

bool HandlerRunner::eventFilter(QObject* watched, QEvent* event)
{
    // Installed only while waitForWorker waits: user input is dropped, everything else
    // (painting, timers, the close request) goes on.
    if (event->isInputEvent()) {
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void HandlerRunner::waitForBox(QMessageBox& box)
{
    QEventLoop loop;
    connect(&box, &QMessageBox::finished, &loop, &QEventLoop::quit);
    m_box = &box;
    box.show();
    loop.exec();
    m_box = nullptr;
    if (m_closeRequested) {
        throw Abandoned{};
    }
}

bool HandlerRunner::deferClose()
{
    if (m_running == 0) {
        return false;
    }
    if (!m_closeRequested) {
        m_closeRequested = true;
        if (m_abandonWork) {
            m_abandonWork();
        }
        if (m_box) {
            m_box->reject();
        }
    }
    return true;
}

} // namespace tessivar
