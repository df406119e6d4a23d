/*
 * Watches for message boxes, queues clicks and waits on conditions, all through Qt's event loop.
 * Since a timer does the watching, a box is found even while its own nested loop runs. Clicks from
 * queueClick stay in the queue that windowSystemEventsWaiting looks at until some loop, such as
 * the one in waitUntil, takes them.
 */
#include "WidgetTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <utility>

namespace tessivar::test {

MessageBoxAnswerer::MessageBoxAnswerer(QString objectName,
                                       std::function<void(QMessageBox&)> inspect)
    : m_objectName(std::move(objectName)), m_inspect(std::move(inspect))
{
    m_timer.setInterval(10);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
    m_timer.start();
}

void MessageBoxAnswerer::poll()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible() || box->objectName() != m_objectName) {
            continue;
        }
        // Stopped during inspect and the click, as either may run events and a tick would count
        // this box twice.
        m_timer.stop();
        m_seen = true;
        ++m_timesSeen;
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        modality = box->windowModality();
        if (m_inspect) {
            m_inspect(*box);
        }
        // inspect may have closed the box already.
        if (box->isVisible()) {
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        }
        m_timer.start();
        return;
    }
}

void queueClick(QWidget* target, std::optional<QPoint> point)
{
    QWidget* top = target->window();
    // The native window exists only once the top-level widget has been created, so show it first.
    QWindow* window = top->windowHandle();
    const QPoint local = target->mapTo(top, point.value_or(target->rect().center()));
    const QPoint global = top->mapToGlobal(local);
    // The held buttons are those after the event: left on press, none on release.
    for (const auto& [type, buttons] : {std::pair{QEvent::MouseButtonPress, Qt::LeftButton},
                                        std::pair{QEvent::MouseButtonRelease, Qt::NoButton}}) {
        QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
            window, local, global, buttons, Qt::LeftButton, type);
    }
}

bool windowSystemEventsWaiting()
{
    return QWindowSystemInterface::windowSystemEventsQueued() > 0;
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

} // namespace tessivar::test
