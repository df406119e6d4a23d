#include "MessageBox.h"

#include <QLabel>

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

void setInformativePlainText(QMessageBox& box, const QString& text)
{
    box.setInformativeText(text);
    // Qt makes this label as it likes, guessing rich text and opening links by default; text from
    // the network must do neither.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }
}

} // namespace tessivar
