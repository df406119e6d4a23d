#include "ApplicationTitle.h"
#include "CommandLineText.h"
#include "Countries.h"
#include "HttpAddress.h"
#include "LocalService.h"
#include "ProcessEnvironment.h"
#include "ProxyListAddressOption.h"
#include "TessivarApplication.h"
#include "Unit1.h"
#include "WindowSystemCheck.h"

#include <QCommandLineParser>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace commandLine = tessivar::commandLine;

// The options as QCommandLineParser reads them. Their help is written out in Chinese by
// helpText(); Qt's own --help and --help-all (which lists Qt's options) are left out.
struct Options
{
    QCommandLineOption help{QStringList{QStringLiteral("h"), QStringLiteral("help")}};
    QCommandLineOption version{QStringList{QStringLiteral("v"), QStringLiteral("version")}};
    QCommandLineOption proxyList{
        QString::fromUtf8(tessivar::proxyListAddressOption::Name), QString(),
        QString::fromUtf8(tessivar::proxyListAddressOption::ValueName),
        QString::fromUtf8(tessivar::ProxyListAddress.data(),
                          static_cast<qsizetype>(tessivar::ProxyListAddress.size()))};
    QCommandLineOption homePage{QStringLiteral("home-page-address"), QString(),
                                QStringLiteral("URL"),
                                QString::fromLatin1(tessivar::HomePageAddress)};

    void addTo(QCommandLineParser& parser) const
    {
        parser.addOptions({help, version, proxyList, homePage});
    }
};

std::string helpText()
{
    const std::string proxyList = "--" + std::string(tessivar::proxyListAddressOption::Name) +
                                  " <" + std::string(tessivar::proxyListAddressOption::ValueName) +
                                  ">";
    const std::string proxyListText = std::string(tessivar::proxyListAddressOption::Description) +
                                      "\n（默认 " + std::string(tessivar::ProxyListAddress) + "）";
    const commandLine::OptionHelp options[] = {
        {"-h, --help", "显示本帮助并退出"},
        {"-v, --version", "显示版本并退出"},
        {proxyList, proxyListText},
        {"--home-page-address <URL>", "“关于代理服务器”页显示的网页\n"
                                      "（默认为列表服务的状态页）"},
    };
    return "用法：tessivar [选项]\n"
           "按国家查找公开的代理服务器。\n"
           "\n"
           "使用默认的列表地址时，本机 127.0.0.1:8642 上没有服务在运行，程序就自己启动\n"
           "tessivar-service，退出时把它一起结束。\n"
           "\n"
           "选项：\n" +
           commandLine::optionsText(options);
}

[[noreturn]] void usageError(const std::string& problem)
{
    const std::string text =
        "tessivar: " + problem + "\n" + std::string(commandLine::SeeHelp) + "\n";
    std::fputs(text.c_str(), stderr);
    std::exit(2);
}

[[noreturn]] void refuse(const QCommandLineParser& parser, const QString& parserText)
{
    std::vector<std::string> unknown;
    for (const QString& name : parser.unknownOptionNames()) {
        unknown.push_back(name.toStdString());
    }
    usageError(commandLine::parseProblem(unknown, parserText.toStdString()));
}

QStringList argumentList(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(QString::fromLocal8Bit(argv[i]));
    }
    return arguments;
}

// True when an argument is one of the options QApplication takes itself (with one dash or two).
bool namesQtOption(const QStringList& arguments)
{
    static const QStringList qtOptions{QStringLiteral("platform"),
                                       QStringLiteral("platformpluginpath"),
                                       QStringLiteral("platformtheme"),
                                       QStringLiteral("plugin"),
                                       QStringLiteral("qwindowgeometry"),
                                       QStringLiteral("geometry"),
                                       QStringLiteral("qwindowtitle"),
                                       QStringLiteral("title"),
                                       QStringLiteral("qwindowicon"),
                                       QStringLiteral("icon"),
                                       QStringLiteral("reverse"),
                                       QStringLiteral("session"),
                                       QStringLiteral("display"),
                                       QStringLiteral("name"),
                                       QStringLiteral("style"),
                                       QStringLiteral("stylesheet"),
                                       QStringLiteral("widgetcount"),
                                       QStringLiteral("qmljsdebugger"),
                                       QStringLiteral("nograb"),
                                       QStringLiteral("dograb"),
                                       QStringLiteral("sync")};
    for (const QString& argument : arguments) {
        if (!argument.startsWith(u'-')) {
            continue;
        }
        const qsizetype dashes = argument.startsWith(QStringLiteral("--")) ? 2 : 1;
        const QString name = argument.mid(dashes).section(u'=', 0, 0);
        if (qtOptions.contains(name)) {
            return true;
        }
    }
    return false;
}

// What the program was asked for, once the command line has been read.
enum class Request
{
    Window,
    TextOnly, // --help or --version, already answered
    AfterQt,  // an option the window system may take; read again once Qt has taken its own
};

// Reads the command line before any application object exists, so that --help, --version and
// every usage error work without a display, in the same words as tessivar-search (no Qt
// translation is installed yet). Qt's own options (-platform, -style ...) are only known once
// the application object has removed them from argv: a command line with an option unknown here
// is read again then, when it names one of them.
//
// The second reading passes the first: Qt's translation is installed by then, and the user's words
// are made from the first reading's English text.
Request readCommandLine(QCommandLineParser& parser, const Options& options,
                        const QStringList& arguments, const QCommandLineParser* first = nullptr)
{
    options.addTo(parser);
    if (!parser.parse(arguments)) {
        if (!first && !parser.unknownOptionNames().isEmpty() && namesQtOption(arguments)) {
            return Request::AfterQt;
        }
        refuse(parser, first ? first->errorText() : parser.errorText());
    }
    if (parser.isSet(options.help)) {
        std::fputs(helpText().c_str(), stdout);
        return Request::TextOnly;
    }
    if (parser.isSet(options.version)) {
        const std::string version =
            (tessivar::ApplicationTitle + u' ' + tessivar::ApplicationVersion).toStdString();
        std::printf("%s\n", version.c_str());
        return Request::TextOnly;
    }
    if (!parser.positionalArguments().isEmpty()) {
        usageError("多余的参数 \"" + parser.positionalArguments().front().toStdString() + "\"");
    }
    if (const auto problem = tessivar::proxyListAddressOption::usageError(
            parser.value(options.proxyList).toStdString())) {
        usageError(*problem);
    }
    return Request::Window;
}

} // namespace

int main(int argc, char* argv[])
{
    const Options options;
    const QStringList arguments = argumentList(argc, argv);
    QCommandLineParser early;
    const Request request = readCommandLine(early, options, arguments);
    if (request == Request::TextOnly) {
        return 0;
    }

    tessivar::setQuietLoggingDefaults();
    // Qt WebEngine shares OpenGL contexts with the widgets; this must precede the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    std::unique_ptr<tessivar::TessivarApplication> app;
    {
        const tessivar::WindowSystemCheck check;
        app = std::make_unique<tessivar::TessivarApplication>(argc, argv);
    }

    QCommandLineParser afterQt;
    QCommandLineParser* parser = &early;
    if (request == Request::AfterQt) {
        parser = &afterQt;
        if (readCommandLine(afterQt, options, QCoreApplication::arguments(), &early) ==
            Request::TextOnly) {
            return 0;
        }
    }
    const std::string proxyListAddress = parser->value(options.proxyList).toStdString();
    // The about page shows the status page of whichever service the lists come from.
    QString homePageAddress = parser->value(options.homePage);
    if (parser->isSet(options.proxyList) && !parser->isSet(options.homePage)) {
        homePageAddress =
            QString::fromStdString(tessivar::HttpAddress::parse(proxyListAddress).origin());
    }

    // With the built-in list address the local service is started when nothing answers there,
    // from this (the main) thread, and stopped when the window program ends.
    tessivar::LocalService service(tessivar::LocalServiceHost, tessivar::LocalServicePort);
    if (!parser->isSet(options.proxyList)) {
        const char* path = std::getenv("PATH");
        service.start(
            tessivar::findLocalServiceProgram(tessivar::ownExecutableDir(), path ? path : ""));
    }

    return app->runMainWindow([&] {
        return std::make_unique<tessivar::TForm1>(proxyListAddress, homePageAddress, nullptr,
                                                  &service);
    });
}
