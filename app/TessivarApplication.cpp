/*
 * Gives the application its name, icon and Chinese texts while it is constructed, then runs the
 * main window, with every event delivery wrapped by the error report. A window whose creation
 * throws never reaches the event loop: the reason goes to a modal box and the status is 1.
 */
#include "TessivarApplication.h"

#include "ApplicationTitle.h"
#include "ChineseTexts.h"
#include "ErrorReportBox.h"
#include "MessageBox.h"

namespace tessivar {

TessivarApplication::TessivarApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    // Not the display name: Qt would append it to every window's caption.
    setApplicationName(ApplicationTitle);
    setApplicationVersion(ApplicationVersion);
    // Lets the desktop match the window with its entry and icon.
    setDesktopFileName(QString::fromLatin1(ApplicationId));
    setWindowIcon(applicationIcon());
    installChineseTexts(*this);
}

bool TessivarApplication::notify(QObject* receiver, QEvent* event)
{
    // Keeps its false when an exception cuts the delivery short.
    bool handled = false;
    reportErrorsOf([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

int TessivarApplication::runMainWindow(
    const std::function<std::unique_ptr<QWidget>()>& createWindow)
{
    // Declared outside the try so that it lives through exec() and is destroyed when this method
    // returns.
    std::unique_ptr<QWidget> window;
    try {
        window = createWindow();
    } catch (const std::exception& e) {
        showApplicationError(QString::fromStdString(e.what()));
        return 1;
    }
    window->show();
    return exec();
}

void showApplicationError(const QString& reason)
{
    QMessageBox box;
    setUpMessageBox(box, QMessageBox::Critical, QStringLiteral("Application Error"), reason,
                    ApplicationErrorObjectName, Qt::ApplicationModal);
    box.exec();
}

} // namespace tessivar
