# The environment the window program and its tests need, for the scripts that start them.
# Source it: . scripts/lib/qt-env.sh [PLATFORM]
#   Qt WebEngine refuses to run its sandbox as root, so root switches it off. PLATFORM, when
#   given, becomes the Qt platform plugin unless QT_QPA_PLATFORM already names one.
# The programs' C++ twin is ui/ProcessEnvironment.h.

if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
if [ -n "${1:-}" ]; then export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-$1}"; fi
