// The real main window with its real HTTP client, against loopback services for the proxy list
// and the home page.

#include "Countries.h"
#include "ErrorReportBox.h"
#include "ResultList.h"
#include "ScriptedServer.h"
#include "SearchCommand.h"
#include "Unit1.h"
#include "WidgetTestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>

using tessivar::test::MessageBoxAnswerer;
using tessivar::test::okResponse;
using tessivar::test::Script;
using tessivar::test::ScriptedServer;
using tessivar::test::waitUntil;

namespace {

const QString FailureText = QString::fromUtf8(tessivar::SearchFailureMessage.data(),
                                              qsizetype(tessivar::SearchFailureMessage.size()));
const QString StatusPrefix = QString::fromUtf8(tessivar::SearchStatusPrefix.data(),
                                               qsizetype(tessivar::SearchStatusPrefix.size()));

std::string htmlResponse(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The list body of the successful searches: a heading line, three entries (one with its own CR)
// and lines that are not entries.
constexpr char ThreeEntries[] = "Proxy list\n"
                                "1.1.1.1:80\n"
                                "# comment\n"
                                "2.2.2.2:3128\r\n"
                                "\n"
                                "3.3.3.3:8080\n";
const QString ThreeEntriesShown = QStringLiteral("1.1.1.1:80\n2.2.2.2:3128\n3.3.3.3:8080\n");

class WindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        homePage.serveForever(htmlResponse("<html><body>about</body></html>"));
    }

    QString homeAddress() const
    {
        return QString::fromStdString(homePage.baseUrl()) + QStringLiteral("/soft/proxy.asp");
    }
    std::string listAddress() const { return service.baseUrl() + "/proxy_list.txt?country="; }

    void open() { open(homeAddress()); }
    void open(const QString& home)
    {
        form = std::make_unique<tessivar::TForm1>(listAddress(), home);
        form->show();
        QApplication::setActiveWindow(form.get());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }

    template <class T> T* control(const char* name) const
    {
        T* found = form->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QPushButton* button(const char* name) const { return control<QPushButton>(name); }
    QRadioButton* row(int index) const
    {
        return control<QRadioButton>(("RadioGroup1Row" + std::to_string(index)).c_str());
    }
    tessivar::ResultList* memo() const { return control<tessivar::ResultList>("Memo1"); }
    QString status() const { return control<QLabel>("Label1")->text(); }
    void click(QAbstractButton* target) { QTest::mouseClick(target, Qt::LeftButton); }
    // A radio button answers clicks on its mark and caption, not on the empty rest of its row.
    void clickRow(int index)
    {
        QTest::mouseClick(row(index), Qt::LeftButton, {}, QPoint(8, row(index)->height() / 2));
    }
    void showSearchPage() { click(button("Button4")); }

    ScriptedServer service;
    ScriptedServer homePage;
    std::unique_ptr<tessivar::TForm1> form;
};

TEST_F(WindowTest, StartsOnTheAboutPageWithFirstCountryAndHomePageLoading)
{
    open();
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Tessivar - 1.01"));
    EXPECT_EQ(form->size(), QSize(569, 426));
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    const QList<QSize> iconSizes = form->windowIcon().availableSizes();
    EXPECT_TRUE(iconSizes.contains(QSize(16, 16)) && iconSizes.contains(QSize(32, 32)));

    auto* pages = control<QTabWidget>("PageControl1");
    EXPECT_EQ(pages->currentIndex(), 0);
    EXPECT_EQ(pages->tabText(0), QStringLiteral(" 关于代理服务器"));
    EXPECT_EQ(pages->tabText(1), QStringLiteral(" 搜索代理服务器"));
    EXPECT_EQ(status(), StatusPrefix);
    EXPECT_TRUE(row(0)->isChecked());
    EXPECT_EQ(form->selectedRow(), 0);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(form->rowText(i),
                  std::string(tessivar::CountryTable[std::size_t(i)].displayName));
    }
    EXPECT_TRUE(button("Button1")->isEnabled());
    EXPECT_EQ(memo()->lineCount(), 0);
    EXPECT_EQ(memo()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(memo()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_FALSE(memo()->isReadOnly());

    // The page buttons hold the focus; the home page is requested once, without waiting for it.
    EXPECT_TRUE(waitUntil([&] { return QApplication::focusWidget() == pages->tabBar(); }));
    EXPECT_TRUE(waitUntil(
        [&] { return control<QWebEngineView>("WebBrowser1")->url() == QUrl(homeAddress()); }));
    EXPECT_TRUE(waitUntil([&] { return !homePage.requests().empty(); }));
    EXPECT_EQ(homePage.requests().front().rfind("GET /soft/proxy.asp HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(service.connectionCount(), 0);
}

TEST_F(WindowTest, StartSearchingTurnsToSearchPageAndEnterStartsASearch)
{
    service.serveForever(okResponse(ThreeEntries));
    open();
    showSearchPage();
    EXPECT_EQ(control<QTabWidget>("PageControl1")->currentIndex(), 1);
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == button("Button1"); }));

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(memo()->toPlainText(), ThreeEntriesShown);
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].rfind("GET /proxy_list.txt?country=CN HTTP/1.1\r\n", 0), 0u);
}

TEST_F(WindowTest, SearchFillsTheListWithTheEntriesInOrder)
{
    service.serveForever(okResponse(ThreeEntries));
    open();
    showSearchPage();
    clickRow(5);
    memo()->setPlainText(QStringLiteral("typed by the user"));
    MessageBoxAnswerer failure(tessivar::FailureMessageObjectName);
    MessageBoxAnswerer report(tessivar::ErrorReportObjectName);

    click(button("Button1"));

    EXPECT_EQ(status(), StatusPrefix + QStringLiteral("德国"));
    EXPECT_EQ(memo()->toPlainText(), ThreeEntriesShown);
    EXPECT_EQ(form->lineCount(), 3);
    EXPECT_TRUE(button("Button1")->isEnabled());
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].rfind("GET /proxy_list.txt?country=DE HTTP/1.1\r\n", 0), 0u);
    EXPECT_FALSE(failure.seen());
    EXPECT_FALSE(report.seen());
}

TEST_F(WindowTest, SameCountryTwiceHoldsOnlyTheSecondSearchsEntries)
{
    service.serveForever(okResponse(ThreeEntries));
    open();
    showSearchPage();
    clickRow(10);
    click(button("Button1"));
    click(button("Button1"));
    EXPECT_EQ(memo()->toPlainText(), ThreeEntriesShown);
    ASSERT_EQ(service.requests().size(), 2u);
    EXPECT_NE(service.requests()[1].find("?country=GB "), std::string::npos);
}

TEST_F(WindowTest, SearchWithoutEntriesShowsTheFailureMessageWhileTheWindowStillAnswers)
{
    service.serveForever(okResponse("Proxy list\nno entries today\n4.4.4.4:80 (no line feed)"));
    open();
    showSearchPage();
    bool searchDisabledMeanwhile = false;
    QString listAfterClear;
    int pageAfterTabClick = -1;
    MessageBoxAnswerer failure(tessivar::FailureMessageObjectName, [&](QMessageBox&) {
        searchDisabledMeanwhile = !button("Button1")->isEnabled();
        // The list, its buttons and the page buttons still answer.
        QTest::keyClicks(memo(), QStringLiteral("typed"));
        click(button("Button3"));
        listAfterClear = memo()->toPlainText();
        auto* tabs = control<QTabWidget>("PageControl1")->tabBar();
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(0).center());
        pageAfterTabClick = control<QTabWidget>("PageControl1")->currentIndex();
    });

    click(button("Button1"));

    ASSERT_EQ(failure.timesSeen(), 1);
    EXPECT_EQ(failure.text, FailureText);
    EXPECT_EQ(failure.title, QStringLiteral("Tessivar"));
    EXPECT_EQ(failure.icon, QMessageBox::Information);
    EXPECT_EQ(failure.modality, Qt::NonModal);
    EXPECT_TRUE(searchDisabledMeanwhile);
    EXPECT_EQ(listAfterClear, QString());
    EXPECT_EQ(pageAfterTabClick, 0);
    EXPECT_TRUE(button("Button1")->isEnabled());
    EXPECT_EQ(memo()->lineCount(), 0);
}

TEST_F(WindowTest, FailedFetchEndsInTheErrorReportAndTheWindowStaysUsable)
{
    service.enqueue(
        Script()
            .readRequest()
            .send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            .close());
    open();
    showSearchPage();
    bool searchEnabledDuringReport = false;
    MessageBoxAnswerer failure(tessivar::FailureMessageObjectName);
    MessageBoxAnswerer report(tessivar::ErrorReportObjectName, [&](QMessageBox&) {
        searchEnabledDuringReport = button("Button1")->isEnabled();
    });

    click(button("Button1"));

    ASSERT_TRUE(report.seen());
    EXPECT_EQ(report.text, QStringLiteral("HTTP/1.1 404 Not Found."));
    EXPECT_EQ(report.title, QStringLiteral("Tessivar"));
    EXPECT_EQ(report.icon, QMessageBox::Critical);
    EXPECT_EQ(report.modality, Qt::ApplicationModal);
    EXPECT_TRUE(searchEnabledDuringReport);
    EXPECT_FALSE(failure.seen());
    EXPECT_EQ(memo()->lineCount(), 0);
    EXPECT_EQ(status(), StatusPrefix + QStringLiteral("中国"));

    service.serveForever(okResponse(ThreeEntries));
    click(button("Button1"));
    EXPECT_EQ(memo()->toPlainText(), ThreeEntriesShown);
    EXPECT_EQ(report.timesSeen(), 1);
}

TEST_F(WindowTest, DuringASearchTheWindowKeepsRunningAndACloseWaitsForTheSearch)
{
    service.enqueue(Script()
                        .readRequest()
                        .pause(std::chrono::milliseconds(1500))
                        .send(okResponse(ThreeEntries)));
    open();
    showSearchPage();
    bool sawFetch = false;
    bool disabledDuringFetch = false;
    bool busyCursor = false;
    bool visibleAfterClose = false;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (service.requests().empty()) {
            return;
        }
        watch.stop();
        sawFetch = true;
        disabledDuringFetch = !button("Button1")->isEnabled();
        busyCursor = QApplication::overrideCursor() &&
                     QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        form->close();
        visibleAfterClose = form->isVisible();
    });
    watch.start();

    click(button("Button1"));

    EXPECT_TRUE(sawFetch) << "the event loop did not run during the fetch";
    EXPECT_TRUE(disabledDuringFetch);
    EXPECT_TRUE(busyCursor);
    EXPECT_TRUE(visibleAfterClose);
    EXPECT_EQ(memo()->toPlainText(), ThreeEntriesShown);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return !form->isVisible(); }));
}

TEST_F(WindowTest, ClosingTheWindowWhileTheFailureMessageIsUpClosesBoth)
{
    service.serveForever(okResponse("nothing\n"));
    open();
    showSearchPage();
    MessageBoxAnswerer failure(tessivar::FailureMessageObjectName,
                               [&](QMessageBox&) { form->close(); });
    click(button("Button1"));
    EXPECT_TRUE(failure.seen());
    EXPECT_TRUE(waitUntil([&] { return !form->isVisible(); }));
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        EXPECT_FALSE(widget->isVisible() && qobject_cast<QMessageBox*>(widget));
    }
}

TEST_F(WindowTest, CopyPutsTheSelectionOnTheClipboardWithCrLfAndClearEmptiesTheList)
{
    open();
    showSearchPage();
    memo()->setFocus();
    const std::string_view entries[] = {"1.1.1.1:80", "2.2.2.2:3128"};
    form->appendEntries(entries);
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->setText(QStringLiteral("held before"));

    click(button("Button2")); // only a caret
    EXPECT_EQ(clipboard->text(), QStringLiteral("held before"));

    QTextCursor cursor = memo()->textCursor();
    cursor.setPosition(2);
    cursor.setPosition(7, QTextCursor::KeepAnchor);
    memo()->setTextCursor(cursor);
    click(button("Button2"));
    EXPECT_EQ(clipboard->text(), QStringLiteral("1.1.1"));

    memo()->selectAll();
    click(button("Button2"));
    EXPECT_EQ(clipboard->text(), QStringLiteral("1.1.1.1:80\r\n2.2.2.2:3128\r\n"));
    EXPECT_EQ(memo()->textCursor().selectedText().size(), memo()->toPlainText().size());

    // The box's own copy key goes the same way, the user's typing included.
    memo()->moveCursor(QTextCursor::End);
    QTest::keyClicks(memo(), QStringLiteral("typed"));
    memo()->selectAll();
    QTest::keyClick(memo(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), QStringLiteral("1.1.1.1:80\r\n2.2.2.2:3128\r\ntyped"));

    const QString statusBefore = status();
    click(button("Button3"));
    EXPECT_EQ(memo()->toPlainText(), QString());
    EXPECT_EQ(form->lineCount(), 0);
    EXPECT_EQ(status(), statusBefore);
    EXPECT_EQ(clipboard->text(), QStringLiteral("1.1.1.1:80\r\n2.2.2.2:3128\r\ntyped"));
}

TEST_F(WindowTest, FailedFormCreateIsReportedAndLeavesTheWindowOnTheSearchPage)
{
    MessageBoxAnswerer report(tessivar::ErrorReportObjectName);
    open(QStringLiteral("not an address"));
    ASSERT_TRUE(report.seen());
    EXPECT_EQ(report.text, QStringLiteral("Invalid home page address: not an address."));
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Tessivar - 1.01"));
    EXPECT_EQ(status(), QStringLiteral("Label1"));
    EXPECT_EQ(form->selectedRow(), -1);
    EXPECT_EQ(control<QTabWidget>("PageControl1")->currentIndex(), 1);
    EXPECT_TRUE(form->isVisible());

    // With no row selected a search fails before it sends anything.
    service.serveForever(okResponse(ThreeEntries));
    memo()->setPlainText(QStringLiteral("old"));
    click(button("Button1"));
    EXPECT_EQ(report.timesSeen(), 2);
    EXPECT_EQ(report.text, QStringLiteral("List index out of bounds (-1)"));
    EXPECT_EQ(memo()->lineCount(), 0);
    EXPECT_EQ(service.connectionCount(), 0);
    EXPECT_TRUE(button("Button1")->isEnabled());
}

TEST_F(WindowTest, AsRootWithoutSandboxSwitchTheWindowCannotBeCreated)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root needs the web view's sandbox switched off";
    }
    const QByteArray disable = qgetenv("QTWEBENGINE_DISABLE_SANDBOX");
    const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    EXPECT_THROW(tessivar::TForm1(listAddress(), homeAddress()), tessivar::WindowCreationError);
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-sandbox");
    EXPECT_TRUE(tessivar::webViewStartProblem().isEmpty());
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", disable);
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

// Positions relative to each control's parent, at the design size and after resizing: the
// result list column keeps to the right edge, the web view to the top, the rest stays put.
struct LayoutCase
{
    const char* name;
    QSize windowSize;
};

class WindowLayoutTest : public WindowTest, public ::testing::WithParamInterface<LayoutCase>
{
};

TEST_P(WindowLayoutTest, ControlsKeepTheirPlaces)
{
    open();
    form->resize(GetParam().windowSize);
    auto* pages = control<QTabWidget>("PageControl1");
    const auto geometryOf = [&](const char* name) { return control<QWidget>(name)->geometry(); };

    pages->setCurrentIndex(0);
    ASSERT_TRUE(waitUntil([&] { return pages->size() == GetParam().windowSize; }));
    const QSize sheet = control<QWidget>("TabSheet1")->size();
    if (GetParam().windowSize == QSize(569, 426)) {
        EXPECT_EQ(sheet, QSize(561, 395));
    }
    const QRect webView(0, 0, sheet.width(), 361);
    waitUntil([&] { return geometryOf("WebBrowser1") == webView; });
    EXPECT_EQ(geometryOf("WebBrowser1"), webView);
    EXPECT_EQ(geometryOf("Button4"), QRect(249, 368, 75, 25));

    pages->setCurrentIndex(1);
    waitUntil([&] { return geometryOf("Panel1") == QRect(QPoint(0, 0), sheet); });
    ASSERT_EQ(geometryOf("Panel1"), QRect(QPoint(0, 0), sheet));
    const QSize panel1 = sheet;
    const QRect panel2(panel1.width() - 1 - 248, 1, 248, panel1.height() - 2);
    waitUntil([&] { return geometryOf("Panel2") == panel2; });
    EXPECT_EQ(geometryOf("Panel2"), panel2);
    EXPECT_EQ(geometryOf("Button1"), QRect(88, 368, 75, 25));
    EXPECT_EQ(geometryOf("RadioGroup1"), QRect(48, 8, 185, 353));
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(row(i)->geometry(), QRect(8, 16 + 30 * i, 175, 30)) << "row " << i;
    }
    EXPECT_EQ(geometryOf("Label1"), QRect(0, 0, 248, 13));
    EXPECT_EQ(geometryOf("Memo1"), QRect(0, 13, 248, 348));
    EXPECT_EQ(geometryOf("Button2"), QRect(54, 365, 75, 25));
    EXPECT_EQ(geometryOf("Button3"), QRect(142, 365, 75, 25));
}

INSTANTIATE_TEST_SUITE_P(Sizes, WindowLayoutTest,
                         ::testing::Values(LayoutCase{"DesignSize", QSize(569, 426)},
                                           LayoutCase{"Wider", QSize(800, 426)},
                                           LayoutCase{"WiderAndTaller", QSize(900, 600)}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
