#pragma once

#include <QMessageBox>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTimer>

#include <functional>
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

} // namespace tessivar::test
