#pragma once

#include <QString>

// What the window program and its test and benchmark programs need from the environment
// before the application object exists. Everything about the web engine's sandbox under root,
// the display and the terminal output lives here; the shell scripts have their twin in
// scripts/lib/qt-env.sh.

namespace tessivar {

// Why the web view cannot start in this process, or an empty string when it can: Qt WebEngine
// refuses to run its sandbox as root unless it is switched off.
QString webViewStartProblem();

// Keeps the terminal quiet: the web engine's start-up report, its sandbox notice and the about
// page's console messages are hidden, and Chromium logs errors only. Warnings and errors of
// Qt itself still show. QT_LOGGING_RULES and QTWEBENGINE_CHROMIUM_FLAGS, where the user sets
// them, still decide.
void setQuietLoggingDefaults();

// For the test and benchmark programs, which never need a display: the offscreen platform
// unless one is chosen, the web engine's sandbox off when running as root, and quiet logging.
void prepareHeadlessEnvironment();

} // namespace tessivar
