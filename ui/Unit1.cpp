#include "Unit1.h"

#include "ApplicationTitle.h"
#include "BackgroundFetch.h"
#include "Countries.h"
#include "ErrorReportBox.h"
#include "Errors.h"
#include "SearchCommand.h"
#include "ui_Unit1.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QMessageBox>
#include <QRadioButton>
#include <QScreen>
#include <QUrl>

#include <unistd.h>

namespace tessivar {

QString webViewStartProblem()
{
    if (::geteuid() != 0) {
        return {};
    }
    const QByteArray disabled = qgetenv("QTWEBENGINE_DISABLE_SANDBOX");
    const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if ((!disabled.isEmpty() && disabled != "0") || flags.contains("--no-sandbox")) {
        return {};
    }
    return QStringLiteral(
        "The about page's web view cannot start: Qt WebEngine refuses to run its sandbox as "
        "root. Run the program as an ordinary user, or set QTWEBENGINE_DISABLE_SANDBOX=1.");
}

TForm1::TForm1(std::string proxyListAddress, QString homePageAddress, QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::TForm1>()),
      m_proxyListAddress(std::move(proxyListAddress)), m_homePageAddress(std::move(homePageAddress))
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
    // The page buttons are first in tab order and hold the focus when the window opens.
    ui->PageControl1->setFocus();
}

TForm1::~TForm1() = default;

template <class Handler> void TForm1::runHandler(Handler handler)
{
    ++m_handlersRunning;
    reportErrorsOf([this, handler] { (this->*handler)(); });
    --m_handlersRunning;
    if (m_handlersRunning == 0 && m_closeRequested) {
        m_closeRequested = false;
        close();
    }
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
    ui->WebBrowser1->load(home);

    ui->Label1->setText(QString::fromUtf8(SearchStatusPrefix.data(),
                                          static_cast<qsizetype>(SearchStatusPrefix.size())));
    m_rows[0]->setChecked(true);
    ui->PageControl1->setCurrentIndex(0);
}

void TForm1::Button1Click()
{
    BackgroundFetch fetcher(idhtp1);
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

void TForm1::showFailureMessage(const std::string& text)
{
    // Owned by the application rather than this window: the window's other controls still
    // answer while it is up, and only this search waits for it.
    QMessageBox box(QMessageBox::Information, ApplicationTitle, QString::fromStdString(text),
                    QMessageBox::Ok);
    box.setObjectName(FailureMessageObjectName);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::NonModal);
    QEventLoop loop;
    connect(&box, &QMessageBox::finished, &loop, &QEventLoop::quit);
    m_failureMessage = &box;
    box.show();
    loop.exec();
    m_failureMessage = nullptr;
}

void TForm1::closeEvent(QCloseEvent* event)
{
    if (m_handlersRunning == 0) {
        QWidget::closeEvent(event);
        return;
    }
    // A handler is still on the stack: close once it has returned. The failure message would
    // keep it there, so it goes first.
    m_closeRequested = true;
    event->ignore();
    if (m_failureMessage) {
        m_failureMessage->reject();
    }
}

} // namespace tessivar
