/*
 * Formats the message as UTF-8 report text, then shows it in a box on the stack.
 */
#include "ErrorReportBox.h"

#include "ApplicationTitle.h"
#include "ErrorReport.h"

namespace tessivar {

void showErrorReport(std::string_view message)
{
    const std::string text = errorReportText(message);
    QMessageBox box;
    setUpMessageBox(box, QMessageBox::Critical, ApplicationTitle,
                    QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                    ErrorReportObjectName, Qt::ApplicationModal);
    // Runs a nested event loop, so box outlives its display.
    box.exec();
}

} // namespace tessivar
