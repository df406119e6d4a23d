#pragma once

#include <QObject>

#include <functional>

class QMessageBox;
class QWidget;

namespace tessivar {

// Every way the window's event loop is entered again while one of its handlers runs, in one
// place.
//
// The handlers run on the GUI thread, and a search blocks it twice, each time in a nested event
// loop so that the window keeps painting:
//  - the fetch (waitForWorker): the exchange runs on a worker thread while a loop waits for it
//    under the busy cursor. That loop delivers everything except user input, which it drops:
//    the window is busy, and a click or key made now must not take effect later (holding input
//    back, as QEventLoop::ExcludeUserInputEvents does, would replay it once the search ends);
//  - the failure message (waitForBox): a box that is not modal, with a loop of its own; here
//    the window answers as usual, so another handler (复制, 清空, the page buttons) can run while
//    the search still waits on the stack.
// So run() counts the handlers on the stack. A close request that arrives while any is there
// must not destroy the window under it: deferClose() remembers it and ends whatever is waited
// for (the fetch is abandoned, which closes its socket; the box is dismissed), the interrupted
// handler unwinds quietly, and the window closes as soon as the outermost handler has returned.
class HandlerRunner final : public QObject
{
public:
    explicit HandlerRunner(QWidget& window);
    ~HandlerRunner() override;

    // Runs one handler; whatever error escapes it ends in the standard error report.
    void run(const std::function<void()>& handler);

    // Runs work on a worker thread and returns when it has ended, rethrowing its error here.
    // abandon is called on this thread if a close is requested meanwhile; it must make work end
    // at once. After that, work's outcome is ignored and the handler unwinds without a report.
    void waitForWorker(const std::function<void()>& work, const std::function<void()>& abandon);

    // Shows box (not modal) and returns once it is closed; a close request dismisses it.
    void waitForBox(QMessageBox& box);

    // For the window's close event: true when a handler is running and the close has been
    // put off until it returns (the event is then to be ignored).
    bool deferClose();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Thrown through the handler once its wait was ended by a close request.
    struct Abandoned
    {
    };

    QWidget& m_window;
    int m_running = 0;
    bool m_closeRequested = false;
    std::function<void()> m_abandonWork;
    QMessageBox* m_box = nullptr;
};

} // namespace tessivar
