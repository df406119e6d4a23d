#include "ApplicationTitle.h"
#include "Countries.h"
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

namespace {

struct Options
{
    QCommandLineOption proxyList{
        QString::fromUtf8(tessivar::proxyListAddressOption::Name),
        QString::fromUtf8(tessivar::proxyListAddressOption::Description),
        QString::fromUtf8(tessivar::proxyListAddressOption::ValueName),
        QString::fromUtf8(tessivar::ProxyListAddress.data(),
                          static_cast<qsizetype>(tessivar::ProxyListAddress.size()))};
    QCommandLineOption homePage{QStringLiteral("home-page-address"),
                                QStringLiteral("Address of the page the about page shows."),
                                QStringLiteral("URL"),
                                QString::fromLatin1(tessivar::HomePageAddress)};

    void addTo(QCommandLineParser& parser) const
    {
        parser.setApplicationDescription(QStringLiteral("Finds public proxy servers by country."));
        parser.addHelpOption();
        parser.addVersionOption();
        parser.addOption(proxyList);
        parser.addOption(homePage);
    }
};

// --help and --version only print: they must work without a display, where the window
// application cannot even start.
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
        QCoreApplication::setApplicationName(tessivar::ApplicationTitle);
        QCoreApplication::setApplicationVersion(tessivar::ApplicationVersion);
        QCommandLineParser parser;
        options.addTo(parser);
        parser.process(app); // prints and exits
        return 0;
    }

    tessivar::setQuietLoggingDefaults();
    // Qt WebEngine shares OpenGL contexts with the widgets; this must precede the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    tessivar::TessivarApplication app(argc, argv);

    QCommandLineParser parser;
    options.addTo(parser);
    parser.process(app);
    const std::string proxyListAddress = parser.value(options.proxyList).toStdString();
    if (const auto problem = tessivar::proxyListAddressOption::usageError(proxyListAddress)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], problem->c_str());
        return 2;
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
        return std::make_unique<tessivar::TForm1>(proxyListAddress, parser.value(options.homePage),
                                                  nullptr, &service);
    });
}
