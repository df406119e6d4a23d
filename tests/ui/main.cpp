// One application object for all widget tests, as the program has one.

#include "TessivarApplication.h"

#include <gtest/gtest.h>

#include <unistd.h>

int main(int argc, char* argv[])
{
    // The tests never need a display; root needs the web view's sandbox off.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    tessivar::TessivarApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
