#include "MessageBox.h"

namespace tessivar {

void setUpMessageBox(QMessageBox& box, QMessageBox::Icon icon, const QString& title,
                     const QString& text, const char* objectName, Qt::WindowModality modality)
{
    box.setIcon(icon);
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setStandardButtons(QMessageBox::Ok);
    box.setObjectName(QString::fromLatin1(objectName));
    box.setWindowModality(modality);
}

} // namespace tessivar
