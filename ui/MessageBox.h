#pragma once

#include <QMessageBox>
#include <QString>

namespace tessivar {

// objectNames of the program's message boxes, so that tests and accessibility tools find them.
inline constexpr char ErrorReportObjectName[] = "ErrorReport";
inline constexpr char FailureMessageObjectName[] = "FailureMessage";
inline constexpr char ApplicationErrorObjectName[] = "ApplicationError";

// Sets up one of the program's message boxes: one OK button, the caption, the icon, the text
// shown exactly as given (never as rich text), the objectName and the modality. The caller
// then runs it as it needs (exec(), or a loop of its own).
void setUpMessageBox(QMessageBox& box, QMessageBox::Icon icon, const QString& title,
                     const QString& text, const char* objectName, Qt::WindowModality modality);

// Adds text below the box's text, in the smaller place Qt keeps for a fuller explanation; shown
// exactly as given, like the text itself.
void setInformativePlainText(QMessageBox& box, const QString& text);

} // namespace tessivar
