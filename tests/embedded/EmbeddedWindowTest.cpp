// The window on its built-in addresses with the service it started: the about page shows the
// service's status page, loaded once, and a search is answered by the service. In a private
// network namespace, as the programs' own tests; skipped where there is none.

#include "Countries.h"
#include "EmbeddedWorld.h"
#include "LocalService.h"
#include "ResultList.h"
#include "TessivarApplication.h"
#include "Unit1.h"
#include "WidgetTestSupport.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using tessivar::LocalService;
using tessivar::test::MessageBoxAnswerer;
using tessivar::test::servicesInThisNetwork;
using tessivar::test::waitUntil;

std::string g_noPrivateNetwork;

class EmbeddedWindowTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!g_noPrivateNetwork.empty()) {
            GTEST_SKIP() << "needs a private network namespace for the fixed port 8642: "
                         << g_noPrivateNetwork;
        }
        ASSERT_FALSE(tessivar::test::builtInAddressAnswers());
        world = std::make_unique<tessivar::test::EmbeddedWorld>(fs::path(TESSIVAR_TEST_WORK_DIR) /
                                                                "window");
        // The service this process starts reads its configuration from there.
        for (const auto& [name, value] : world->environment()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

    std::unique_ptr<tessivar::test::EmbeddedWorld> world;
};

TEST_F(EmbeddedWindowTest, AboutPageAndSearchComeFromTheServiceTheWindowStarted)
{
    {
        LocalService service(tessivar::LocalServiceHost, tessivar::LocalServicePort);
        ASSERT_EQ(service.start(TESSIVAR_SERVICE_PROGRAM), LocalService::StartResult::Started);
        tessivar::TForm1 form(std::string(tessivar::ProxyListAddress),
                              QString::fromLatin1(tessivar::HomePageAddress), nullptr, &service);
        auto* web = form.findChild<QWebEngineView*>(QStringLiteral("WebBrowser1"));
        ASSERT_NE(web, nullptr);
        QSignalSpy started(web, &QWebEngineView::loadStarted);
        QSignalSpy finished(web, &QWebEngineView::loadFinished);
        form.show();

        ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }, 30000));
        EXPECT_TRUE(finished.first().first().toBool()) << "the status page did not load";
        EXPECT_EQ(web->url(), QUrl(QStringLiteral("http://127.0.0.1:8642/")));
        EXPECT_EQ(started.size(), 1);

        // The page fits a view narrower than the window's: nothing to scroll sideways.
        QWebEngineView narrow;
        narrow.resize(420, 600);
        QSignalSpy narrowLoaded(&narrow, &QWebEngineView::loadFinished);
        narrow.load(web->url());
        narrow.show();
        ASSERT_TRUE(waitUntil([&] { return !narrowLoaded.isEmpty(); }, 30000));
        int widest = -1;
        int shown = -1;
        narrow.page()->runJavaScript(
            QStringLiteral("[document.documentElement.scrollWidth, window.innerWidth]"),
            [&](const QVariant& result) {
                const QVariantList widths = result.toList();
                widest = widths.value(0).toInt();
                shown = widths.value(1).toInt();
            });
        ASSERT_TRUE(waitUntil([&] { return shown >= 0; }, 10000));
        EXPECT_EQ(shown, 420);
        EXPECT_LE(widest, shown);

        // No message box may hold the search up: an empty answer shows one, and fails below.
        MessageBoxAnswerer failure(QString::fromLatin1(tessivar::FailureMessageObjectName));
        QTest::mouseClick(form.findChild<QPushButton*>(QStringLiteral("Button4")), Qt::LeftButton);
        QTest::mouseClick(form.findChild<QPushButton*>(QStringLiteral("Button1")), Qt::LeftButton);
        const auto* memo = form.findChild<tessivar::ResultList*>(QStringLiteral("Memo1"));
        EXPECT_EQ(memo->toPlainText().toStdString(), world->expectedList());
        EXPECT_FALSE(failure.seen()) << failure.text.toStdString();
    }
    EXPECT_TRUE(servicesInThisNetwork().empty());
}

// A mistake in service.conf stops the service the window starts. Its own reason, not the browser's
// error page, takes the about page's place, and not the refused connection the error report of a
// search.
TEST_F(EmbeddedWindowTest, TheServicesOwnReasonIsShownWhenItEnded)
{
    std::ofstream(world->dir / "config" / "tessivar" / "service.conf", std::ios::app)
        << "fetch-proxy = 127.0.0.9:3128\n";
    LocalService service(tessivar::LocalServiceHost, tessivar::LocalServicePort);
    ASSERT_EQ(service.start(TESSIVAR_SERVICE_PROGRAM), LocalService::StartResult::Started);
    tessivar::TForm1 form(std::string(tessivar::ProxyListAddress),
                          QString::fromLatin1(tessivar::HomePageAddress), nullptr, &service);
    auto* web = form.findChild<QWebEngineView*>(QStringLiteral("WebBrowser1"));
    ASSERT_NE(web, nullptr);
    QSignalSpy finished(web, &QWebEngineView::loadFinished);
    form.show();
    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }, 30000));
    const std::string reason = service.exitReason();
    ASSERT_TRUE(reason.starts_with("tessivar-service: ")) << reason;
    QString shown;
    web->page()->toPlainText([&](const QString& text) { shown = text; });
    ASSERT_TRUE(waitUntil([&] { return !shown.isEmpty(); }, 10000));
    EXPECT_NE(shown.indexOf(QString::fromStdString(reason)), -1) << shown.toStdString();

    MessageBoxAnswerer report(QString::fromLatin1(tessivar::ErrorReportObjectName));
    QTest::mouseClick(form.findChild<QPushButton*>(QStringLiteral("Button4")), Qt::LeftButton);
    QTest::mouseClick(form.findChild<QPushButton*>(QStringLiteral("Button1")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return report.seen(); }, 30000));
    EXPECT_TRUE(report.text.startsWith(QString::fromStdString(reason)))
        << report.text.toStdString();
    EXPECT_EQ(report.text.indexOf(QStringLiteral("Socket Error")), -1);
}

// Window A started the service and window B used it; A's program ends and takes its service along.
// B's next search finds nothing listening, starts the service itself and is answered by it.
TEST_F(EmbeddedWindowTest, TheSecondWindowStartsTheServiceAgainOnceTheFirstHasClosed)
{
    auto first =
        std::make_unique<LocalService>(tessivar::LocalServiceHost, tessivar::LocalServicePort);
    ASSERT_EQ(first->start(TESSIVAR_SERVICE_PROGRAM), LocalService::StartResult::Started);
    ASSERT_TRUE(first->waitForStart());
    auto formA = std::make_unique<tessivar::TForm1>(std::string(tessivar::ProxyListAddress),
                                                    QString::fromLatin1(tessivar::HomePageAddress),
                                                    nullptr, first.get());
    formA->show();

    LocalService second(tessivar::LocalServiceHost, tessivar::LocalServicePort);
    ASSERT_EQ(second.start(TESSIVAR_SERVICE_PROGRAM), LocalService::StartResult::AlreadyAnswering);
    tessivar::TForm1 formB(std::string(tessivar::ProxyListAddress),
                           QString::fromLatin1(tessivar::HomePageAddress), nullptr, &second);
    formB.show();

    formA->close();
    formA.reset();
    first.reset();
    ASSERT_FALSE(tessivar::test::builtInAddressAnswers());

    MessageBoxAnswerer report(QString::fromLatin1(tessivar::ErrorReportObjectName));
    MessageBoxAnswerer failure(QString::fromLatin1(tessivar::FailureMessageObjectName));
    QTest::mouseClick(formB.findChild<QPushButton*>(QStringLiteral("Button4")), Qt::LeftButton);
    QTest::mouseClick(formB.findChild<QPushButton*>(QStringLiteral("Button1")), Qt::LeftButton);

    const auto* memo = formB.findChild<tessivar::ResultList*>(QStringLiteral("Memo1"));
    EXPECT_EQ(memo->toPlainText().toStdString(), world->expectedList());
    EXPECT_FALSE(report.seen()) << report.text.toStdString();
    EXPECT_FALSE(failure.seen()) << failure.text.toStdString();
    EXPECT_EQ(servicesInThisNetwork().size(), 1u);
    EXPECT_TRUE(second.running()) << "the second window's program owns the new service";
}

} // namespace

int main(int argc, char* argv[])
{
    testing::InitGoogleTest(&argc, argv);
    g_noPrivateNetwork = tessivar::test::enterPrivateNetwork();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    tessivar::TessivarApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
