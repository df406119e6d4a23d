#pragma once

#include "Version.h"

#include <QIcon>
#include <QString>

namespace tessivar {

// The program's title: the caption of every message box, and with the version text the main
// window's caption.
inline const QString ApplicationTitle = QStringLiteral("Tessivar");
inline const QString ApplicationVersion = QString::fromLatin1(Version);
inline const QString VersionText = QStringLiteral(" - ") + ApplicationVersion;

// The program's icon, drawn at 16 x 16 and 32 x 32, for the window and the taskbar.
QIcon applicationIcon();

} // namespace tessivar
