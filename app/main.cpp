#include "ApplicationTitle.h"
#include "CommandLineText.h"
#include "Countries.h"
#include "HttpAddress.h"
#include "LocalService.h"
#include "ProcessEnvironment.h"
#include "ProxyListAddressOption.h"
#include "TessivarApplication.h"
#include "Unit1.h"

#include <QCommandLineParser>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Reads the command line; answers --help and --version itself (returns false then).
bool parseCommandLine(QCommandLineParser& parser, const Options& options)
{
    options.addTo(parser);
    if (!parser.parse(QCoreApplication::arguments())) {
        std::vector<std::string> unknown;
        for (const QString& name : parser.unknownOptionNames()) {
            unknown.push_back(name.toStdString());
        }
        usageError(commandLine::parseProblem(unknown, parser.errorText().toStdString()));
    }
    if (parser.isSet(options.help)) {
        std::fputs(helpText().c_str(), stdout);
        return false;
    }
    if (parser.isSet(options.version)) {
        const std::string version =
            (tessivar::ApplicationTitle + u' ' + tessivar::ApplicationVersion).toStdString();
        std::printf("%s\n", version.c_str());
        return false;
    }
    return true;
}

// --help and --version only print: they must work without a display, where the window
// application cannot even start. So must the usage error for an option that is not there.
bool asksOnlyForText(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        for (const char* option : {"-h", "--help", "--help-all", "-v", "--version"}) {
            if (std::strcmp(argv[i], option) == 0) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    const Options options;
    if (asksOnlyForText(argc, argv)) {
        QCoreApplication app(argc, argv);
        QCommandLineParser parser;
        parseCommandLine(parser, options);
        return 0;
    }

    tessivar::setQuietLoggingDefaults();
    // Qt WebEngine shares OpenGL contexts with the widgets; this must precede the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    tessivar::TessivarApplication app(argc, argv);

    QCommandLineParser parser;
    if (!parseCommandLine(parser, options)) {
        return 0;
    }
    const std::string proxyListAddress = parser.value(options.proxyList).toStdString();
    if (const auto problem = tessivar::proxyListAddressOption::usageError(proxyListAddress)) {
        usageError(*problem);
    }
    // The about page shows the status page of whichever service the lists come from.
    QString homePageAddress = parser.value(options.homePage);
    if (parser.isSet(options.proxyList) && !parser.isSet(options.homePage)) {
        homePageAddress =
            QString::fromStdString(tessivar::HttpAddress::parse(proxyListAddress).origin());
    }

    // With the built-in list address the local service is started when nothing answers there,
    // from this (the main) thread, and stopped when the window program ends.
    tessivar::LocalService service(tessivar::LocalServiceHost, tessivar::LocalServicePort);
    if (!parser.isSet(options.proxyList)) {
        const char* path = std::getenv("PATH");
        service.start(
            tessivar::findLocalServiceProgram(tessivar::ownExecutableDir(), path ? path : ""));
    }

    return app.runMainWindow([&] {
        return std::make_unique<tessivar::TForm1>(proxyListAddress, homePageAddress, nullptr,
                                                  &service);
    });
}
