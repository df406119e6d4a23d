// The program around the window: its command line without a display, its exit status when the
// window cannot be created, and the error report that catches what escapes event delivery.

#include "ErrorReportBox.h"
#include "TessivarApplication.h"
#include "Unit1.h"
#include "WidgetTestSupport.h"

#include <QApplication>
#include <QProcess>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using tessivar::test::MessageBoxAnswerer;

namespace {

struct TextOptionCase
{
    const char* name;
    const char* option;
    const char* expected;
};

class ProgramTextOptionTest : public ::testing::TestWithParam<TextOptionCase>
{
};

// No display at all: neither an X server nor a platform the program could fall back to.
TEST_P(ProgramTextOptionTest, PrintsWithoutADisplay)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(QString::fromLatin1(name));
    }
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(TESSIVAR_PROGRAM), {QString::fromLatin1(GetParam().option)});
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    const QString output = QString::fromUtf8(program.readAllStandardOutput());
    EXPECT_TRUE(output.contains(QString::fromLatin1(GetParam().expected))) << output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Options, ProgramTextOptionTest,
                         ::testing::Values(TextOptionCase{"Help", "--help",
                                                          "--proxy-list-address <URL>"},
                                           TextOptionCase{"Version", "--version", "Tessivar 1.01"}),
                         [](const auto& info) { return std::string(info.param.name); });

tessivar::TessivarApplication& application()
{
    return *static_cast<tessivar::TessivarApplication*>(QCoreApplication::instance());
}

TEST(ProgramTest, AWindowThatCannotBeCreatedIsReportedAndEndsWithStatusOne)
{
    MessageBoxAnswerer box(tessivar::ApplicationErrorObjectName);
    const int status = application().runMainWindow(
        []() -> std::unique_ptr<QWidget> { throw tessivar::WindowCreationError("no web view"); });
    EXPECT_EQ(status, 1);
    ASSERT_TRUE(box.seen());
    EXPECT_EQ(box.title, QStringLiteral("Application Error"));
    EXPECT_EQ(box.text, QStringLiteral("no web view"));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
}

TEST(ProgramTest, ClosingTheMainWindowEndsTheProgramWithStatusZero)
{
    QWidget* shown = nullptr;
    QTimer::singleShot(0, [&] {
        ASSERT_NE(shown, nullptr);
        EXPECT_TRUE(shown->isVisible());
        shown->close();
    });
    const int status = application().runMainWindow([&] {
        auto window = std::make_unique<QWidget>();
        shown = window.get();
        return window;
    });
    EXPECT_EQ(status, 0);
}

// An object whose event handling fails in a way no handler of the window reports itself.
class FailingReceiver final : public QObject
{
protected:
    bool event(QEvent*) override { throw std::runtime_error("Receiver failed"); }
};

TEST(ProgramTest, AnErrorEscapingEventDeliveryEndsInTheErrorReportAndTheProgramGoesOn)
{
    MessageBoxAnswerer report(tessivar::ErrorReportObjectName);
    FailingReceiver receiver;
    QEvent event(QEvent::User);
    EXPECT_FALSE(QCoreApplication::sendEvent(&receiver, &event));
    ASSERT_EQ(report.timesSeen(), 1);
    EXPECT_EQ(report.text, QStringLiteral("Receiver failed."));
    EXPECT_EQ(report.icon, QMessageBox::Critical);

    // A posted event takes the same way, from inside the event loop.
    QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
    EXPECT_TRUE(tessivar::test::waitUntil([&] { return report.timesSeen() == 2; }));
}

} // namespace
