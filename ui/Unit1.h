#pragma once

#include "HandlerRunner.h"
#include "HttpClient.h"
#include "MessageBox.h"
#include "ProcessEnvironment.h"
#include "SearchWindow.h"

#include <QString>
#include <QWidget>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

class QCloseEvent;
class QRadioButton;

namespace Ui {
class TForm1;
}

namespace tessivar {

class LocalService;

// Where the about page's web view is sent at start: the local service's status page.
inline constexpr char HomePageAddress[] = "http://127.0.0.1:8642/";

// The main window could not be built (for example its web view cannot start).
class WindowCreationError final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The program's one window: the about page with its web view, and the search page with the
// country list, the search button and the result list with its copy and clear commands. Its
// structure comes from Unit1.ui; this class only binds the controls to the handlers, and the
// search command's window operations to the controls. How handlers run, wait and meet a close
// request is HandlerRunner's story.
class TForm1 final : public QWidget, public SearchWindow
{
    Q_OBJECT

public:
    // Raises WindowCreationError when the window cannot be built. With a local service that
    // the program is starting, the about page loads once it answers, and the first search waits
    // for it.
    TForm1(std::string proxyListAddress, QString homePageAddress, QWidget* parent = nullptr,
           LocalService* localService = nullptr);
    ~TForm1() override;

    void FormCreate();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();

    // SearchWindow
    int selectedRow() const override;
    std::string rowText(int row) const override;
    void setStatusText(const std::string& text) override;
    void clearList() override;
    void appendEntries(std::span<const std::string_view> entries) override;
    int lineCount() const override;
    void setSearchEnabled(bool enabled) override;
    void showFailureMessage(const std::string& text, const std::string& reason) override;

    HttpClient idhtp1;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    template <class Handler> void runHandler(Handler handler);
    bool showsServiceStatusPage() const;

    std::unique_ptr<Ui::TForm1> ui;
    std::array<QRadioButton*, 11> m_rows{};
    std::string m_proxyListAddress;
    QString m_homePageAddress;
    HandlerRunner m_handlers{*this};
    LocalService* m_localService = nullptr;
};

} // namespace tessivar
