#include "Unit1.h"

#include "ApplicationTitle.h"
#include "Countries.h"
#include "ErrorReportBox.h"
#include "Errors.h"
#include "LocalService.h"
#include "LocalServiceWatch.h"
#include "SearchCommand.h"
#include "ui_Unit1.h"

#include <QCloseEvent>
#include <QRadioButton>
#include <QScreen>
#include <QUrl>
#include <QWebEnginePage>

namespace tessivar {

namespace {

// The client's Get on a worker thread, waited for by the window's handler runner; a close
// request meanwhile abandons the exchange. A local service the program is starting is first
// given its start wait there too. A fetch refused on the address the program is in charge of
// starts the service again, here on the GUI thread (the service lives as long as the thread that
// started it), and is tried once more after the same wait.
class BackgroundFetch final : public ListFetcher
{
public:
    BackgroundFetch(HttpClient& client, HandlerRunner& handlers, LocalService* localService)
        : m_client(client), m_handlers(handlers), m_localService(localService)
    {
    }

    void Get(const std::string& address, BodyBuffer& buffer) override
    {
        try {
            getOnWorker(address, buffer);
            return;
        } catch (const SearchError& error) {
            if (!m_localService) {
                throw;
            }
            if (!startedAgainAfter(error, *m_localService)) {
                rethrowWithServiceReason(error, *m_localService);
            }
        }
        buffer.truncate(0);
        try {
            getOnWorker(address, buffer);
        } catch (const SearchError& error) {
            rethrowWithServiceReason(error, *m_localService);
        }
    }

private:
    void getOnWorker(const std::string& address, BodyBuffer& buffer)
    {
        m_handlers.waitForWorker(
            [&] {
                if (m_localService) {
                    m_localService->waitForStart();
                }
                m_client.Get(address, buffer);
            },
            [this] { m_client.abort(); });
    }

    HttpClient& m_client;
    HandlerRunner& m_handlers;
    LocalService* m_localService;
};

// The about page when the service the program started ended before it answered: its reason,
// as it wrote it.
QString serviceExitPage(const std::string& reason)
{
    return QStringLiteral("<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                          "<title>tessivar-service</title></head><body><h3>代理列表服务没有启动"
                          "</h3><p id=\"reason\">") +
           QString::fromStdString(reason).toHtmlEscaped() + QStringLiteral("</p></body></html>");
}

} // namespace

TForm1::TForm1(std::string proxyListAddress, QString homePageAddress, QWidget* parent,
               LocalService* localService)
    : QWidget(parent), ui(std::make_unique<Ui::TForm1>()),
      m_proxyListAddress(std::move(proxyListAddress)),
      m_homePageAddress(std::move(homePageAddress)), m_localService(localService)
{
    if (const QString problem = webViewStartProblem(); !problem.isEmpty()) {
        throw WindowCreationError(problem.toStdString());
    }
    ui->setupUi(this);
    setWindowIcon(applicationIcon());
    m_rows = {ui->RadioGroup1Row0, ui->RadioGroup1Row1, ui->RadioGroup1Row2, ui->RadioGroup1Row3,
              ui->RadioGroup1Row4, ui->RadioGroup1Row5, ui->RadioGroup1Row6, ui->RadioGroup1Row7,
              ui->RadioGroup1Row8, ui->RadioGroup1Row9, ui->RadioGroup1Row10};

    // A sizeable frame with minimize and close buttons, but no maximize button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    if (const QScreen* screen = this->screen()) {
        QRect frame = geometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }

    connect(ui->Button1, &QPushButton::clicked, this,
            [this] { runHandler(&TForm1::Button1Click); });
    connect(ui->Button2, &QPushButton::clicked, this,
            [this] { runHandler(&TForm1::Button2Click); });
    connect(ui->Button3, &QPushButton::clicked, this,
            [this] { runHandler(&TForm1::Button3Click); });
    connect(ui->Button4, &QPushButton::clicked, this,
            [this] { runHandler(&TForm1::Button4Click); });

    runHandler(&TForm1::FormCreate);
    // The service's status page changes all the time; the user coming back to it sees it anew.
    connect(ui->PageControl1, &QTabWidget::currentChanged, this, [this](int page) {
        if (page == 0 && showsServiceStatusPage()) {
            ui->WebBrowser1->page()->triggerAction(QWebEnginePage::ReloadAndBypassCache);
        }
    });
    // The page buttons are first in tab order and hold the focus when the window opens.
    ui->PageControl1->setFocus();
}

TForm1::~TForm1() = default;

template <class Handler> void TForm1::runHandler(Handler handler)
{
    m_handlers.run([this, handler] { (this->*handler)(); });
}

bool TForm1::showsServiceStatusPage() const
{
    // Before its first answer has come, the view has no address yet, only the one asked for.
    QUrl shown = ui->WebBrowser1->url();
    if (shown.isEmpty()) {
        shown = ui->WebBrowser1->page()->requestedUrl();
    }
    const QUrl service(QString::fromStdString(m_proxyListAddress));
    return shown.isValid() && !shown.host().isEmpty() && shown.scheme() == service.scheme() &&
           shown.host() == service.host() && shown.port(80) == service.port(80);
}

void TForm1::FormCreate()
{
    setWindowTitle(ApplicationTitle + VersionText);

    const QUrl home(m_homePageAddress, QUrl::StrictMode);
    const QString scheme = home.scheme();
    if (!home.isValid() || home.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        throw EInvalidAddress("Invalid home page address: " + m_homePageAddress.toStdString());
    }
    // One navigation, once the service is there: not an error page first. A service that ended
    // instead has its own reason shown there, in place of the browser's error page.
    const auto showHome = [this, home] {
        if (const std::string reason = m_localService ? m_localService->exitReason() : "";
            !reason.empty()) {
            ui->WebBrowser1->setHtml(serviceExitPage(reason));
        } else {
            ui->WebBrowser1->load(home);
        }
    };
    if (m_localService && m_localService->running()) {
        whenLocalServiceReady(this, *m_localService, showHome);
    } else {
        showHome();
    }

    ui->Label1->setText(QString::fromUtf8(SearchStatusPrefix.data(),
                                          static_cast<qsizetype>(SearchStatusPrefix.size())));
    m_rows[0]->setChecked(true);
    ui->PageControl1->setCurrentIndex(0);
}

void TForm1::Button1Click()
{
    BackgroundFetch fetcher(idhtp1, m_handlers, m_localService);
    runSearch(*this, fetcher, m_proxyListAddress);
}

void TForm1::Button2Click()
{
    ui->Memo1->copy();
}

void TForm1::Button3Click()
{
    ui->Memo1->clear();
}

void TForm1::Button4Click()
{
    ui->PageControl1->setCurrentIndex(1);
    ui->Button1->setFocus();
}

int TForm1::selectedRow() const
{
    for (std::size_t row = 0; row < m_rows.size(); ++row) {
        if (m_rows[row]->isChecked()) {
            return static_cast<int>(row);
        }
    }
    return -1;
}

std::string TForm1::rowText(int row) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= m_rows.size()) {
        throw EListError(row);
    }
    return m_rows[static_cast<std::size_t>(row)]->text().toStdString();
}

void TForm1::setStatusText(const std::string& text)
{
    ui->Label1->setText(QString::fromStdString(text));
}

void TForm1::clearList()
{
    ui->Memo1->clear();
}

void TForm1::appendEntries(std::span<const std::string_view> entries)
{
    ui->Memo1->appendEntries(entries);
}

int TForm1::lineCount() const
{
    return ui->Memo1->lineCount();
}

void TForm1::setSearchEnabled(bool enabled)
{
    ui->Button1->setEnabled(enabled);
}

void TForm1::showFailureMessage(const std::string& text, const std::string& reason)
{
    // Owned by the application rather than this window: the window's other controls still
    // answer while it is up, and only this search waits for it.
    QMessageBox box;
    setUpMessageBox(box, QMessageBox::Information, ApplicationTitle, QString::fromStdString(text),
                    FailureMessageObjectName, Qt::NonModal);
    if (!reason.empty()) {
        setInformativePlainText(box, QString::fromStdString(reason));
    }
    m_handlers.waitForBox(box);
}

void TForm1::closeEvent(QCloseEvent* event)
{
    if (m_handlers.deferClose()) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

} // namespace tessivar
