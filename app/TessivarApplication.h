#pragma once

#include <QApplication>

#include <functional>
#include <memory>

namespace tessivar {

// The application object: title, icon and version of the program, and the last line of defence
// of the error report around event dispatch. Handlers report their own errors; whatever still
// escapes an event's delivery is shown by the same report, and the program goes on.
class TessivarApplication final : public QApplication
{
    Q_OBJECT

public:
    TessivarApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // Creates the main window, shows it and runs the event loop until the program ends; returns
    // the exit status. When the window cannot be created, the reason is shown in the application
    // error box and the status is 1.
    int runMainWindow(const std::function<std::unique_ptr<QWidget>()>& createWindow);
};

// The box shown when the main window cannot be created: caption "Application Error", the error
// icon, the reason as text. Returns once the user has closed it.
void showApplicationError(const QString& reason);

} // namespace tessivar
