#include "TessivarApplication.h"

#include "ApplicationTitle.h"
#include "ErrorReportBox.h"

#include <QIcon>
#include <QMessageBox>

static void initResources()
{
    Q_INIT_RESOURCE(tessivar);
}

namespace tessivar {

TessivarApplication::TessivarApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    initResources();
    // Not the display name: Qt would append it to every window's caption.
    setApplicationName(ApplicationTitle);
    setApplicationVersion(ApplicationVersion);
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/tessivar-16.xpm"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/icons/tessivar-32.xpm"), QSize(32, 32));
    setWindowIcon(icon);
}

bool TessivarApplication::notify(QObject* receiver, QEvent* event)
{
    bool handled = false;
    reportErrorsOf([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

void showApplicationError(const QString& reason)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Application Error"), reason,
                    QMessageBox::Ok);
    box.setObjectName(QStringLiteral("ApplicationError"));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace tessivar
