#include "TessivarApplication.h"

#include "ApplicationTitle.h"
#include "ErrorReportBox.h"
#include "MessageBox.h"

namespace tessivar {

TessivarApplication::TessivarApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    // Not the display name: Qt would append it to every window's caption.
    setApplicationName(ApplicationTitle);
    setApplicationVersion(ApplicationVersion);
    setWindowIcon(applicationIcon());
}

bool TessivarApplication::notify(QObject* receiver, QEvent* event)
{
    bool handled = false;
    reportErrorsOf([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

void showApplicationError(const QString& reason)
{
    QMessageBox box;
    setUpMessageBox(box, QMessageBox::Critical, QStringLiteral("Application Error"), reason,
                    ApplicationErrorObjectName, Qt::ApplicationModal);
    box.exec();
}

} // namespace tessivar
