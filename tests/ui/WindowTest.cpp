// The real main window with its real HTTP client, against loopback services for the proxy list
// and the home page.

#include "Countries.h"
#include "ErrorReportBox.h"
#include "Limits.h"
#include "ResultList.h"
#include "ScriptedServer.h"
#include "SearchCommand.h"
#include "Unit1.h"
#include "WidgetTestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using tessivar::test::MessageBoxAnswerer;
using tessivar::test::okResponse;
using tessivar::test::queueClick;
using tessivar::test::Script;
using tessivar::test::ScriptedServer;
using tessivar::test::waitUntil;
using tessivar::test::windowSystemEventsWaiting;

namespace {

// Built from pointer and length, so the conversion does not rely on a terminating null.
const QString FailureText = QString::fromUtf8(tessivar::SearchFailureMessage.data(),
                                              qsizetype(tessivar::SearchFailureMessage.size()));
const QString StatusPrefix = QString::fromUtf8(tessivar::SearchStatusPrefix.data(),
                                               qsizetype(tessivar::SearchStatusPrefix.size()));

// Content-Length counts the body's bytes, which tells the client where the body ends: the home
// page body set in SetUp gives 31.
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
// What the box holds after that body: the heading, the comment and the empty line are gone, and so
// is the CR of the second entry. Every entry ends in a line feed, yet lineCount() gives 3, as the
// empty rest after the last one is not counted.
const QString ThreeEntriesShown = QStringLiteral("1.1.1.1:80\n2.2.2.2:3128\n3.3.3.3:8080\n");

// Gives each test its own pair of loopback servers and a place for the window. Members are
// destroyed in reverse order, so the form goes before the servers it may still be talking to.
class WindowTest : public ::testing::Test
{
protected:
    // Only the home page gets an answer here. What the list service says is left to each test,
    // which must set it before it starts a search that needs an answer.
    void SetUp() override
    {
        homePage.serveForever(htmlResponse("<html><body>about</body></html>"));
    }

    QString homeAddress() const
    {
        return QString::fromStdString(homePage.baseUrl()) + QStringLiteral("/soft/proxy.asp");
    }
    // Ends where the country code is appended: with the first row selected the request is for
    // /proxy_list.txt?country=CN.
    std::string listAddress() const { return service.baseUrl() + "/proxy_list.txt?country="; }

    void open() { open(homeAddress()); }
    // Returns once the window is exposed, so that the clicks and focus checks that follow meet a
    // window that is on screen.
    void open(const QString& home)
    {
        form = std::make_unique<tessivar::TForm1>(listAddress(), home);
        form->show();
        QApplication::setActiveWindow(form.get());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }

    // Looks a control up by object name anywhere below the form. A wrong name or type is recorded
    // as a failure with that name, and null is returned; ASSERT_NE cannot be used here, as it
    // needs a function returning void.
    template <class T> T* control(const char* name) const
    {
        T* found = form->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QPushButton* button(const char* name) const { return control<QPushButton>(name); }
    QRadioButton* row(int index) const
    {
        // The temporary string lives until control() has returned, so its c_str() stays valid for
        // the lookup.
        return control<QRadioButton>(("RadioGroup1Row" + std::to_string(index)).c_str());
    }
    tessivar::ResultList* memo() const { return control<tessivar::ResultList>("Memo1"); }
    QString status() const { return control<QLabel>("Label1")->text(); }
    // Delivers the click at once and returns only when the handler has. A click on Button1
    // therefore spans the whole search, message boxes included: results can be checked on the next
    // line, but whatever must happen during the search has to run from a timer or from an
    // answerer's inspect.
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
    // Before the first search the status is the bare prefix, although a country is already
    // selected.
    EXPECT_EQ(status(), StatusPrefix);
    EXPECT_TRUE(row(0)->isChecked());
    EXPECT_EQ(form->selectedRow(), 0);
    // Rows 0 to 10 must stand in the order of CountryTable, since a row's index is what ties it to
    // its country.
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
    // The view's address is checked apart from the request below: one shows what the view was told
    // to load, the other that it reached the server.
    EXPECT_TRUE(waitUntil(
        [&] { return control<QWebEngineView>("WebBrowser1")->url() == QUrl(homeAddress()); }));
    EXPECT_TRUE(waitUntil([&] { return !homePage.requests().empty(); }));
    EXPECT_EQ(homePage.requests().front().rfind("GET /soft/proxy.asp HTTP/1.1\r\n", 0), 0u);
    // Opening the window alone must not contact the list service.
    EXPECT_EQ(service.connectionCount(), 0);
}

// The list service's own status page, as the about page shows it, is asked for again each time
// the user comes back to it.
TEST_F(WindowTest, ShowingTheAboutPageAgainReloadsTheServicesStatusPage)
{
    // One server plays both parts here: its root is the home page, and no list is asked for.
    service.serveForever(htmlResponse("<html><body>status</body></html>"));
    open(QString::fromStdString(service.baseUrl()) + QStringLiteral("/"));
    QSignalSpy loaded(control<QWebEngineView>("WebBrowser1"), &QWebEngineView::loadFinished);
    // Counts requests for the root only, by comparing the start of the request line. Others the
    // web view may make on its own, such as one for an icon, do not disturb the count.
    const auto statusRequests = [&] {
        int count = 0;
        for (const std::string& request : service.requests()) {
            count += request.rfind("GET / HTTP/1.1\r\n", 0) == 0 ? 1 : 0;
        }
        return count;
    };
    // The first load has to be over before the page is left, so that the second request can only
    // come from the return to it.
    ASSERT_TRUE(waitUntil([&] { return !loaded.isEmpty(); }, 30000));
    ASSERT_EQ(statusRequests(), 1);

    showSearchPage();
    auto* tabs = control<QTabWidget>("PageControl1")->tabBar();
    // Clicks the tab itself instead of setting the index, so the page changes the way it does for
    // a user.
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(0).center());
    ASSERT_EQ(control<QTabWidget>("PageControl1")->currentIndex(), 0);
    EXPECT_TRUE(waitUntil([&] { return statusRequests() == 2; }, 30000));
}

TEST_F(WindowTest, StartSearchingTurnsToSearchPageAndEnterStartsASearch)
{
    service.serveForever(okResponse(ThreeEntries));
    open();
    showSearchPage();
    EXPECT_EQ(control<QTabWidget>("PageControl1")->currentIndex(), 1);
    // The focus has to reach Button1 first, as the key press below goes to whichever widget holds
    // it.
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == button("Button1"); }));

    // The search runs inside this call, so the list is complete when it returns.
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
    // Row 5 is Germany: its name appears in the status and its code DE in the request.
    clickRow(5);
    // Old text in the box has to be replaced by the search, not added to.
    memo()->setPlainText(QStringLiteral("typed by the user"));
    // Neither box is expected. The answerers are there so that one which does appear is closed and
    // recorded, instead of holding up the click below.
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
    // Row 10 is the last one, with the code GB.
    clickRow(10);
    click(button("Button1"));
    click(button("Button1"));
    // Three lines and not six: the second search empties the box before it fills it.
    EXPECT_EQ(memo()->toPlainText(), ThreeEntriesShown);
    ASSERT_EQ(service.requests().size(), 2u);
    EXPECT_NE(service.requests()[1].find("?country=GB "), std::string::npos);
}

TEST_F(WindowTest, SearchWithoutEntriesShowsTheFailureMessageWhileTheWindowStillAnswers)
{
    // The last line looks like an entry but has no line feed at its end, so it does not count and
    // the search finds nothing.
    service.serveForever(okResponse("Proxy list\nno entries today\n4.4.4.4:80 (no line feed)"));
    open();
    showSearchPage();
    bool searchDisabledMeanwhile = false;
    QString listAfterClear;
    // No tab has the index -1, so the value 0 checked below can only come from the callback having
    // run.
    int pageAfterTabClick = -1;
    QString informative = QStringLiteral("not looked at");
    // Runs while the click on Button1 has not returned yet. Using the window from here shows that
    // the message does not block it, while the search button stays disabled until the message is
    // gone.
    MessageBoxAnswerer failure(tessivar::FailureMessageObjectName, [&](QMessageBox& box) {
        informative = box.informativeText();
        searchDisabledMeanwhile = !button("Button1")->isEnabled();
        // The list, its buttons and the page buttons still answer.
        QTest::keyClicks(memo(), QStringLiteral("typed"));
        // Button3 has to remove the text just typed; otherwise listAfterClear would be "typed".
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
    // The start value differs from the expected empty text, so this fails as well if the box was
    // never inspected.
    EXPECT_EQ(informative, QString()) << "the answer gave no reason";
    EXPECT_TRUE(searchDisabledMeanwhile);
    EXPECT_EQ(listAfterClear, QString());
    EXPECT_EQ(pageAfterTabClick, 0);
    EXPECT_TRUE(button("Button1")->isEnabled());
    EXPECT_EQ(memo()->lineCount(), 0);
}

TEST_F(WindowTest, TheServicesReasonForAnEmptyAnswerIsTheFailureMessagesInformativeText)
{
    // Two comment lines and no entry. The line of key=value fields is not shown; the other one
    // becomes the reason, without its leading "# " and with its tags left as they are.
    service.serveForever(okResponse("# country=CN type=http count=0 note=sources-unreachable\n"
                                    "# 无法获取<b>代理来源</b>，请检查网络\n"));
    open();
    showSearchPage();
    QString informative;
    // Starts as AutoText, so that the check for PlainText passes only if the label was found and
    // read.
    Qt::TextFormat informativeFormat = Qt::AutoText;
    MessageBoxAnswerer failure(tessivar::FailureMessageObjectName, [&](QMessageBox& box) {
        informative = box.informativeText();
        // The label is Qt's own and is reached by the object name Qt gives it. If a Qt release
        // changed that name, the format check below would fail although the window behaves the
        // same.
        if (const auto* label =
                box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
            informativeFormat = label->textFormat();
        }
    });

    click(button("Button1"));

    ASSERT_EQ(failure.timesSeen(), 1);
    EXPECT_EQ(failure.text, FailureText);
    EXPECT_EQ(informative, QStringLiteral("无法获取<b>代理来源</b>，请检查网络"));
    EXPECT_EQ(informativeFormat, Qt::PlainText) << "text from the network is never markup";
}

TEST_F(WindowTest, FailedFetchEndsInTheErrorReportAndTheWindowStaysUsable)
{
    // The script serves one connection: a 404 without a body, then the close. The second search
    // gets its answer from the serveForever further down.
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
        // Unlike the failure message, the report comes up when the search button is already
        // enabled again.
        searchEnabledDuringReport = button("Button1")->isEnabled();
    });

    click(button("Button1"));

    ASSERT_TRUE(report.seen());
    // The text is the server's status line with a full stop added.
    EXPECT_EQ(report.text, QStringLiteral("HTTP/1.1 404 Not Found."));
    EXPECT_EQ(report.title, QStringLiteral("Tessivar"));
    EXPECT_EQ(report.icon, QMessageBox::Critical);
    EXPECT_EQ(report.modality, Qt::ApplicationModal);
    EXPECT_TRUE(searchEnabledDuringReport);
    EXPECT_FALSE(failure.seen());
    EXPECT_EQ(memo()->lineCount(), 0);
    // The status names the country although the fetch failed, so it is set before the outcome is
    // known.
    EXPECT_EQ(status(), StatusPrefix + QStringLiteral("中国"));

    service.serveForever(okResponse(ThreeEntries));
    click(button("Button1"));
    EXPECT_EQ(memo()->toPlainText(), ThreeEntriesShown);
    // Still the one report from before: the second search raised none.
    EXPECT_EQ(report.timesSeen(), 1);
}

// A list service on the GUI thread that holds every answer until release(), so that a test
// can act while the window waits for it; the nested loop of the fetch serves its sockets.
class HeldService
{
public:
    // Listens on a port the system picks. The sockets live on the thread that makes this object,
    // so answers go out only while that thread runs an event loop.
    explicit HeldService(std::string answer) : m_answer(QByteArray::fromStdString(answer))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            // Takes connections until none is pending, as more than one may have arrived by the
            // time the slot runs.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
                    // readyRead can fire several times for one request. Peeking leaves the bytes
                    // in the buffer, so a header that comes in pieces is still seen whole, and
                    // "asked" keeps a socket from being counted or queued twice.
                    if (socket->property("asked").toBool() ||
                        !socket->peek(1 << 16).contains("\r\n\r\n")) {
                        return;
                    }
                    socket->setProperty("asked", true);
                    ++m_requests;
                    m_waiting.push_back(socket);
                    // Sends nothing before release(); after it, a new request is answered at once.
                    answerIfReleased();
                });
            }
        });
    }

    std::string listAddress() const
    {
        return "http://127.0.0.1:" + std::to_string(m_server.serverPort()) +
               "/proxy_list.txt?country=";
    }
    int requests() const { return m_requests; }
    void release()
    {
        // Stays set, so release() also covers requests that come later.
        m_released = true;
        answerIfReleased();
    }

private:
    void answerIfReleased()
    {
        // Answers in order of arrival. disconnectFromHost() lets the written bytes go out before
        // it closes, so the answer is not cut short.
        for (; m_released && !m_waiting.empty(); m_waiting.pop_front()) {
            m_waiting.front()->write(m_answer);
            m_waiting.front()->disconnectFromHost();
        }
    }

    QTcpServer m_server;
    QByteArray m_answer;
    // Plain pointers, because QTcpServer owns the sockets it hands out and deletes them when it is
    // destroyed.
    std::deque<QTcpSocket*> m_waiting;
    int m_requests = 0;
    bool m_released = false;
};

// Counts the paint events a widget receives.
class PaintCounter final : public QObject
{
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        paints += event->type() == QEvent::Paint ? 1 : 0;
        // False passes the event on, so the widget still paints itself.
        return false;
    }
};

TEST_F(WindowTest, InputMadeDuringASearchIsDroppedWhileTheWindowStillPaints)
{
    // open() would point the window at the fixture's service, so the form is built here with the
    // address of the held one.
    HeldService held(okResponse(ThreeEntries));
    form = std::make_unique<tessivar::TForm1>(held.listAddress(), homeAddress());
    form->show();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    showSearchPage();
    PaintCounter statusPaints(control<QLabel>("Label1"));
    MessageBoxAnswerer report(tessivar::ErrorReportObjectName);

    // The steps the timer goes through while the search is running: the request arrives, user
    // input is queued, and the answer is let go once that input has left the queue.
    enum class Stage
    {
        WaitForRequest,
        WaitForInputToBeTaken,
        Released
    } stage{};
    bool disabledDuringFetch = false;
    bool busyCursor = false;
    int paintsBeforeInput = 0;
    QTimer watch;
    watch.setInterval(10);
    // Fires inside the nested loop of the fetch, which is the one place where the test can act
    // while click() below has not returned.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (stage == Stage::WaitForRequest && held.requests() == 1) {
            disabledDuringFetch = !button("Button1")->isEnabled();
            busyCursor = QApplication::overrideCursor() &&
                         QApplication::overrideCursor()->shape() == Qt::WaitCursor;
            // Taken before update() is called below, so a higher count afterwards means the label
            // was painted after this point.
            paintsBeforeInput = statusPaints.paints;
            // What a user does on the busy window: presses the greyed-out search button again
            // and again, clears the list, picks another country.
            for (int i = 0; i < 5; ++i) {
                // Queued rather than sent with click(), which would bypass the window system queue
                // whose handling is being tested.
                queueClick(button("Button1"));
            }
            queueClick(button("Button3"));
            queueClick(row(3), QPoint(8, row(3)->height() / 2));
            control<QLabel>("Label1")->update();
            stage = Stage::WaitForInputToBeTaken;
        } else if (stage == Stage::WaitForInputToBeTaken &&
                   (!windowSystemEventsWaiting() || watch.property("ticks").toInt() > 300)) {
            // Input held back rather than dropped would still be waiting here; the answer then
            // comes after a bound, and the test sees what the held input does afterwards.
            held.release();
            // Keeps later ticks from doing anything more.
            stage = Stage::Released;
        }
        // Counts ticks of 10 ms from the start of the timer. More than 300 of them, about three
        // seconds, end the wait for the queue to empty, so the test finishes even if the input is
        // held back.
        watch.setProperty("ticks", watch.property("ticks").toInt() + 1);
    });
    watch.start();

    click(button("Button1"));
    // Whatever the window system still holds is delivered now, as it would be once the
    // search has returned to the main loop.
    QCoreApplication::processEvents();

    EXPECT_EQ(stage, Stage::Released);
    EXPECT_TRUE(disabledDuringFetch);
    EXPECT_TRUE(busyCursor);
    EXPECT_GT(statusPaints.paints, paintsBeforeInput) << "the window did not paint meanwhile";
    EXPECT_FALSE(windowSystemEventsWaiting());
    // None of the five clicks on the disabled button has led to another search.
    EXPECT_EQ(held.requests(), 1);
    // A full list shows that the queued click on Button3 had no effect; row 0 being still checked
    // shows the same for the click on row 3.
    EXPECT_EQ(memo()->toPlainText(), ThreeEntriesShown);
    EXPECT_TRUE(row(0)->isChecked());
    EXPECT_EQ(status(), StatusPrefix + QStringLiteral("中国"));
    EXPECT_FALSE(report.seen());
    EXPECT_TRUE(button("Button1")->isEnabled());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // Input made after the search takes effect as usual.
    queueClick(row(3), QPoint(8, row(3)->height() / 2));
    // Shows that input is dropped only during the search: the same click on row 3 now selects it.
    EXPECT_TRUE(waitUntil([&] { return row(3)->isChecked(); }));
}

TEST_F(WindowTest, ClosingDuringAStalledSearchEndsTheExchangeAndClosesTheWindow)
{
    // The service reads the request and then only waits: for a second request, or for the end of
    // the connection.
    service.enqueue(Script().readRequest().readRequest());
    open();
    showSearchPage();
    MessageBoxAnswerer failure(tessivar::FailureMessageObjectName);
    MessageBoxAnswerer report(tessivar::ErrorReportObjectName);
    // Filled in by the timer callback, since the state right after close() can be seen only from
    // inside the search.
    bool visibleRightAfterClose = false;
    QElapsedTimer sinceClose;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // Waits until the service has read the request, so that the close falls into the wait for
        // the answer.
        if (service.requests().empty()) {
            return;
        }
        // Stopped first, so that a later tick cannot close the form again or restart the clock.
        watch.stop();
        sinceClose.start();
        form->close();
        visibleRightAfterClose = form->isVisible();
    });
    watch.start();

    click(button("Button1"));

    // The close waited only for the handler to unwind, not for any of the client's own
    // deadlines: waiting for the service would have taken the whole read bound.
    EXPECT_LT(sinceClose.elapsed(), tessivar::limits::ReadTimeout.count() / 3);
    // During a search close() does not hide the window at once. It goes once the search has
    // unwound, which has happened by the time click() returns.
    EXPECT_TRUE(visibleRightAfterClose);
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(service.waitForScriptsFinished(1, std::chrono::seconds(10)))
        << "the client kept the connection open";
    // The script's second read was therefore ended by the closed connection and not by another
    // request.
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_FALSE(report.seen());
    EXPECT_FALSE(failure.seen());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(WindowTest, ClosingTheWindowWhileTheFailureMessageIsUpClosesBoth)
{
    // The answer holds no entry, so the search ends in the failure message.
    service.serveForever(okResponse("nothing\n"));
    open();
    showSearchPage();
    MessageBoxAnswerer failure(tessivar::FailureMessageObjectName,
                               [&](QMessageBox&) { form->close(); });
    click(button("Button1"));
    EXPECT_TRUE(failure.seen());
    EXPECT_TRUE(waitUntil([&] { return !form->isVisible(); }));
    // The form being gone is not enough: a message box left visible would stay behind without its
    // window.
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
    // Fills the list directly, so no search and no list service are involved.
    form->appendEntries(entries);
    QClipboard* clipboard = QApplication::clipboard();
    // A known text, so that a copy with nothing selected can be seen to leave the clipboard alone.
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
    // The selection is still whole after the copy. Sizes are compared and not texts, because
    // selectedText() has U+2029 where toPlainText() has a line feed; both have 24 characters here.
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
    // Clearing the list leaves the clipboard as it was.
    EXPECT_EQ(clipboard->text(), QStringLiteral("1.1.1.1:80\r\n2.2.2.2:3128\r\ntyped"));
}

TEST_F(WindowTest, AHugeEntryIsShownOnOneLineAndCopiedWhole)
{
    // One entry of 1 MiB without a single break opportunity, between two ordinary ones.
    std::string huge = "4.4.4.4:80 ";
    // Pads with x up to 1048576 bytes in all, the 11 characters of the start included.
    huge.resize(1 << 20, 'x');
    service.serveForever(okResponse("list\n1.1.1.1:80\n" + huge + "\n2.2.2.2:80\n"));
    open();
    showSearchPage();
    click(button("Button1"));
    // Paints at once, so the long line is really laid out within the test.
    memo()->repaint();

    EXPECT_EQ(form->lineCount(), 3);
    memo()->selectAll();
    click(button("Button2"));
    const QString copied = QApplication::clipboard()->text();
    // The 26 are the rest of the text: 12 for the first entry with its CR LF, and 14 for the CR LF
    // after the huge entry and the last entry with its own.
    EXPECT_EQ(copied.size(), qsizetype(huge.size()) + 26);
    // EXPECT_TRUE on the comparison keeps a failure from printing two texts of a megabyte each.
    EXPECT_TRUE(copied == QStringLiteral("1.1.1.1:80\r\n") + QString::fromStdString(huge) +
                              QStringLiteral("\r\n2.2.2.2:80\r\n"));
}

TEST_F(WindowTest, FailedFormCreateIsReportedAndLeavesTheWindowOnTheSearchPage)
{
    // Has to exist before open(), because the report comes up while the window is being opened.
    MessageBoxAnswerer report(tessivar::ErrorReportObjectName);
    open(QStringLiteral("not an address"));
    ASSERT_TRUE(report.seen());
    EXPECT_EQ(report.text, QStringLiteral("Invalid home page address: not an address."));
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Tessivar - 1.01"));
    // The label still has its initial text and no row is selected: the failed step came before
    // both were set.
    EXPECT_EQ(status(), QStringLiteral("Label1"));
    EXPECT_EQ(form->selectedRow(), -1);
    EXPECT_EQ(control<QTabWidget>("PageControl1")->currentIndex(), 1);
    EXPECT_TRUE(form->isVisible());

    // With no row selected a search fails before it sends anything.
    service.serveForever(okResponse(ThreeEntries));
    // Text to be removed: the list is emptied even though the search then fails for want of a
    // selected row.
    memo()->setPlainText(QStringLiteral("old"));
    click(button("Button1"));
    EXPECT_EQ(report.timesSeen(), 2);
    EXPECT_EQ(report.text, QStringLiteral("List index out of bounds (-1)"));
    EXPECT_EQ(memo()->lineCount(), 0);
    // No connection was made, although the service was ready to answer.
    EXPECT_EQ(service.connectionCount(), 0);
    EXPECT_TRUE(button("Button1")->isEnabled());
}

TEST_F(WindowTest, AsRootWithoutSandboxSwitchTheWindowCannotBeCreated)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root needs the web view's sandbox switched off";
    }
    // Both variables are kept, as the test changes them for the whole process and later tests
    // create web views too.
    const QByteArray disable = qgetenv("QTWEBENGINE_DISABLE_SANDBOX");
    const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    // Flags without --no-sandbox, so as root nothing switches the sandbox off and the constructor
    // has to throw.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    EXPECT_THROW(tessivar::TForm1(listAddress(), homeAddress()), tessivar::WindowCreationError);
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-sandbox");
    // The flag alone is enough, with the other variable still unset.
    EXPECT_TRUE(tessivar::webViewStartProblem().isEmpty());
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", disable);
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

// What resizing must keep: the web view spans the window's width, the result column (Panel2 and
// what it holds) keeps to the window's right edge, and every other control stays where it is.
struct ResizeCase
{
    const char* name;
    QSize newSize;
};

// Adds a size parameter to the fixture, so each case opens a window of its own at the design size.
class WindowResizeTest : public WindowTest, public ::testing::WithParamInterface<ResizeCase>
{
protected:
    // Each control's place in the window's coordinates, on the page that shows it.
    std::map<std::string, QRect> places()
    {
        auto* pages = control<QTabWidget>("PageControl1");
        std::map<std::string, QRect> result;
        const std::pair<int, std::vector<std::string>> pageControls[] = {
            {0, {"WebBrowser1", "Button4"}},
            {1,
             {"Panel2", "Label1", "Memo1", "Button2", "Button3", "Button1", "RadioGroup1",
              "RadioGroup1Row0", "RadioGroup1Row10"}}};
        for (const auto& [page, names] : pageControls) {
            // A page is made current before it is measured. Activating its layout and delivering
            // the pending layout requests then makes the geometry final, so no position from
            // before the resize is read.
            pages->setCurrentIndex(page);
            pages->currentWidget()->layout()->activate();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            for (const std::string& name : names) {
                const QWidget* widget = control<QWidget>(name.c_str());
                // Mapped to the form, because positions relative to a parent such as Panel2 would
                // hide that the parent itself has moved.
                result[name] = QRect(widget->mapTo(form.get(), QPoint(0, 0)), widget->size());
            }
        }
        return result;
    }
};

TEST_P(WindowResizeTest, AnchoredControlsFollowTheWindowAndTheRestStays)
{
    open();
    const QSize designSize = form->size();
    std::map<std::string, QRect> before = places();

    form->resize(GetParam().newSize);
    // The window system may apply the new size later, so the places are read only once the form
    // has it.
    ASSERT_TRUE(waitUntil([&] { return form->size() == GetParam().newSize; }));
    std::map<std::string, QRect> after = places();
    // From the design size of 569 x 426, "Wider" gives dx 231 and dy 0, "Taller" 0 and 174, and
    // "WiderAndTaller" 331 and 174.
    const int dx = GetParam().newSize.width() - designSize.width();
    const int dy = GetParam().newSize.height() - designSize.height();

    // Only the right edge moves; the view's height does not follow the window's.
    EXPECT_EQ(after["WebBrowser1"], before["WebBrowser1"].adjusted(0, 0, dx, 0));
    // Both side edges move by dx and the bottom by dy: the panel keeps its width, shifts right and
    // grows taller.
    EXPECT_EQ(after["Panel2"], before["Panel2"].adjusted(dx, 0, dx, dy));
    for (const char* name : {"Label1", "Memo1", "Button2", "Button3"}) {
        // These shift with the panel but keep their size, so a taller window does not make the
        // list taller.
        EXPECT_EQ(after[name], before[name].translated(dx, 0)) << name;
    }
    for (const char* name :
         {"Button4", "Button1", "RadioGroup1", "RadioGroup1Row0", "RadioGroup1Row10"}) {
        EXPECT_EQ(after[name], before[name]) << name;
    }
    // The result column stays clear of the country list.
    EXPECT_FALSE(after["Panel2"].intersects(after["RadioGroup1"]));
}

// Width and height change alone first and then together, so a failing case tells which direction
// is at fault.
INSTANTIATE_TEST_SUITE_P(Sizes, WindowResizeTest,
                         ::testing::Values(ResizeCase{"Wider", QSize(800, 426)},
                                           ResizeCase{"Taller", QSize(569, 600)},
                                           ResizeCase{"WiderAndTaller", QSize(900, 600)}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
