// The program around the window: its command line without a display, its exit status when the
// window cannot be created, and the error report that catches what escapes event delivery.

#include "ErrorReportBox.h"
#include "ScriptedServer.h"
#include "TessivarApplication.h"
#include "Unit1.h"
#include "WidgetTestSupport.h"

#include <QApplication>
#include <QProcess>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

using tessivar::test::MessageBoxAnswerer;

namespace {

struct TextOptionCase
{
    const char* name;
    std::vector<const char*> arguments;
    int exitCode;
    const char* expected; // in standard output, or else in standard error
};

void PrintTo(const TextOptionCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProgramTextOptionTest : public ::testing::TestWithParam<TextOptionCase>
{
};

// Runs the program with the environment's display variables removed and replaced by `set`, and
// returns its standard output and standard error.
struct ProgramRun
{
    int exitCode = -1;
    QString output;
    QString error;
};

ProgramRun runProgram(const std::vector<const char*>& arguments,
                      const std::vector<std::pair<const char*, const char*>>& set = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(QString::fromLatin1(name));
    }
    for (const auto& [name, value] : set) {
        environment.insert(QString::fromLatin1(name), QString::fromLatin1(value));
    }
    QStringList argumentList;
    for (const char* argument : arguments) {
        argumentList.push_back(QString::fromUtf8(argument));
    }
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(TESSIVAR_PROGRAM), argumentList);
    ProgramRun run;
    if (!program.waitForFinished(60000)) {
        ADD_FAILURE() << "the program did not end";
        program.kill();
        program.waitForFinished();
        return run;
    }
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    run.exitCode = program.exitCode();
    run.output = QString::fromUtf8(program.readAllStandardOutput());
    run.error = QString::fromUtf8(program.readAllStandardError());
    return run;
}

// No display at all: neither an X server nor a platform the program could fall back to.
TEST_P(ProgramTextOptionTest, PrintsWithoutADisplay)
{
    const ProgramRun run = runProgram(GetParam().arguments);
    EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.error.toStdString();
    const QString& shown = GetParam().exitCode == 0 ? run.output : run.error;
    EXPECT_TRUE(shown.contains(QString::fromUtf8(GetParam().expected))) << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("help-all")) && GetParam().exitCode == 0)
        << "Qt's own options are not the program's";
}

INSTANTIATE_TEST_SUITE_P(
    Options, ProgramTextOptionTest,
    ::testing::Values(
        TextOptionCase{"Help",
                       {"--help"},
                       0,
                       "选项：\n  -h, --help                   显示本帮助并退出\n"
                       "  -v, --version                显示版本并退出\n"
                       "  --proxy-list-address <URL>   代理列表服务的基础地址，其后接国家代码\n"},
        TextOptionCase{"Version", {"--version"}, 0, "Tessivar 1.01\n"},
        TextOptionCase{"QtsHelpAllIsNoOption",
                       {"--help-all"},
                       2,
                       "tessivar: 未知选项 --help-all\n用 --help 查看用法。\n"},
        // The same words as tessivar-search's, not Qt's translated parser text.
        TextOptionCase{"MissingValue",
                       {"--proxy-list-address"},
                       2,
                       "tessivar: 选项 --proxy-list-address 缺少值\n用 --help 查看用法。\n"},
        TextOptionCase{"ExtraArgument",
                       {"extra-arg"},
                       2,
                       "tessivar: 多余的参数 \"extra-arg\"\n用 --help 查看用法。\n"},
        // Read again once Qt has taken its own option, with Qt's translation installed.
        TextOptionCase{"MissingValueAfterAQtOption",
                       {"-platform", "offscreen", "--home-page-address"},
                       2,
                       "tessivar: 选项 --home-page-address 缺少值\n用 --help 查看用法。\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct NoWindowSystemCase
{
    const char* name;
    std::vector<std::pair<const char*, const char*>> environment;
    const char* says;
};

void PrintTo(const NoWindowSystemCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProgramWithoutAWindowSystemTest : public ::testing::TestWithParam<NoWindowSystemCase>
{
};

// Qt's own English report and its abort (status 134) give way to one Chinese line and status 1.
TEST_P(ProgramWithoutAWindowSystemTest, SaysSoInOneLineAndEndsWithStatusOne)
{
    const ProgramRun run = runProgram({}, GetParam().environment);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output, QString());
    EXPECT_EQ(run.error.toStdString(),
              std::string("tessivar: 无法打开窗口：") + GetParam().says + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Environments, ProgramWithoutAWindowSystemTest,
    ::testing::Values(
        NoWindowSystemCase{
            "NoDisplay", {}, "没有图形显示（DISPLAY 和 WAYLAND_DISPLAY 都没有设置）"},
        NoWindowSystemCase{"UnknownPlatform",
                           {{"QT_QPA_PLATFORM", "no-such-platform"}},
                           "QT_QPA_PLATFORM 指定的显示平台“no-such-platform”无法启动"}),
    [](const auto& info) { return std::string(info.param.name); });

// Lists from a service of the user's choice: the about page shows that service's status page,
// not the built-in one.
TEST(ProgramTest, WithOnlyAListAddressTheAboutPageShowsThatServicesStatusPage)
{
    tessivar::test::ScriptedServer lists;
    lists.serveForever(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 6\r\n\r\nstatus");
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(TESSIVAR_PROGRAM),
                  {QStringLiteral("--proxy-list-address"),
                   QString::fromStdString(lists.baseUrl() + "/lists/proxy_list.txt?country=")});
    ASSERT_TRUE(program.waitForStarted());
    const bool asked = tessivar::test::waitUntil(
        [&] {
            for (const std::string& request : lists.requests()) {
                if (request.rfind("GET / HTTP/1.1\r\n", 0) == 0) {
                    return true;
                }
            }
            return false;
        },
        60000);
    program.kill();
    program.waitForFinished();
    EXPECT_TRUE(asked) << lists.requests().size() << " other requests";
}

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
