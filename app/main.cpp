#include "ApplicationTitle.h"
#include "Countries.h"
#include "TessivarApplication.h"
#include "Unit1.h"

#include <QCommandLineParser>

#include <memory>

int main(int argc, char* argv[])
{
    // Qt WebEngine shares OpenGL contexts with the widgets; this must precede the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    tessivar::TessivarApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Finds public proxy servers by country."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption proxyListOption(
        QStringLiteral("proxy-list-address"),
        QStringLiteral("Base address of the proxy-list service; the country code is appended."),
        QStringLiteral("URL"),
        QString::fromUtf8(tessivar::ProxyListAddress.data(),
                          static_cast<qsizetype>(tessivar::ProxyListAddress.size())));
    const QCommandLineOption homePageOption(
        QStringLiteral("home-page-address"),
        QStringLiteral("Address of the page the about page shows."), QStringLiteral("URL"),
        QString::fromLatin1(tessivar::HomePageAddress));
    parser.addOption(proxyListOption);
    parser.addOption(homePageOption);
    parser.process(app);

    std::unique_ptr<tessivar::TForm1> form;
    try {
        form = std::make_unique<tessivar::TForm1>(parser.value(proxyListOption).toStdString(),
                                                  parser.value(homePageOption));
    } catch (const std::exception& e) {
        tessivar::showApplicationError(QString::fromStdString(e.what()));
        return 1;
    }
    form->show();
    return app.exec();
}
