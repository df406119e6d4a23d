#include "ErrorReportBox.h"

#include "ApplicationTitle.h"
#include "ErrorReport.h"

#include <QMessageBox>

namespace tessivar {

void showErrorReport(std::string_view message)
{
    const std::string text = errorReportText(message);
    QMessageBox box(QMessageBox::Critical, ApplicationTitle,
                    QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                    QMessageBox::Ok);
    box.setObjectName(ErrorReportObjectName);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace tessivar
