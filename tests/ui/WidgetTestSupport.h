#pragma once

#include <QMessageBox>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>
#include <ostream>

// Readable values in GoogleTest's failure messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QSize& size, std::ostream* out)
{
    *out << size.width() << " x " << size.height();
}
inline void PrintTo(const QRect& rect, std::ostream* out)
{
    *out << rect.x() << ", " << rect.y() << ", " << rect.width() << " x " << rect.height();
}
QT_END_NAMESPACE

namespace tessivar::test {

// Answers the next message box with the given objectName as soon as it is shown, even while
// the code under test sits in the box's own event loop: it records what the box showed, runs
// inspect (to look at or drive the program while the box is up), then presses OK.
class MessageBoxAnswerer
{
public:
    explicit MessageBoxAnswerer(QString objectName, std::function<void(QMessageBox&)> inspect = {});

    bool seen() const { return m_seen; }
    int timesSeen() const { return m_timesSeen; }
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::WindowModality modality = Qt::NonModal;

private:
    void poll();

    QString m_objectName;
    std::function<void(QMessageBox&)> m_inspect;
    QTimer m_timer;
    bool m_seen = false;
    int m_timesSeen = 0;
};

// Processes events until condition holds or the timeout passes; returns the condition.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

// Queues a left click at the middle of target (or at point, in target's coordinates) the way the
// window system hands one over: it takes effect only when an event loop next takes user input,
// unlike QTest::mouseClick, which delivers it at once.
void queueClick(QWidget* target, std::optional<QPoint> point = std::nullopt);
// Whether queued window system events (such as those clicks) are still waiting.
bool windowSystemEventsWaiting();

} // namespace tessivar::test
