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
