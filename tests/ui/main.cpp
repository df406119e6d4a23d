// One application object for all widget tests, as the program has one.

#include "ProcessEnvironment.h"
#include "TessivarApplication.h"

#include <gtest/gtest.h>

int main(int argc, char* argv[])
{
    tessivar::prepareHeadlessEnvironment();
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    tessivar::TessivarApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
