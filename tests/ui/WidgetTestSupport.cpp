#include "WidgetTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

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
        if (box->isVisible()) {
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        }
        m_timer.start();
        return;
    }
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

} // namespace tessivar::test
