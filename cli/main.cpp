// tessivar-search: the proxy search from the command line, one search per COUNTRY argument.

#include "ConsoleWindow.h"
#include "Countries.h"
#include "CountryArgument.h"
#include "HttpClient.h"
#include "LocalService.h"
#include "ProxyListAddressOption.h"
#include "SearchRun.h"
#include "Version.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void usageError(const std::string& problem, bool listCountries = true)
{
    std::string text = QCoreApplication::applicationName().toStdString() + ": " + problem + "\n";
    if (listCountries) {
        text += "Valid countries (code, row, name):\n" + tessivar::cli::validCountriesText();
    }
    text += "Run with --help for the usage.\n";
    std::fputs(text.c_str(), stderr);
    std::exit(tessivar::cli::ExitUsage);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessivar-search"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(tessivar::Version));

    QCommandLineParser parser;
    QString countryList = QString::fromStdString(tessivar::cli::validCountriesText());
    countryList.chop(1); // the help text adds its own line break
    parser.setApplicationDescription(
        QStringLiteral("Searches the proxy-list service for each COUNTRY in turn and writes every "
                       "entry found to standard output, one a line.\n\n"
                       "Exit status: 0 when every search found entries, 1 when a fetch failed, "
                       "2 for a usage error, 3 when a search found no entry.\n\n"
                       "Countries (code, row, name):\n") +
        countryList);
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    namespace addressOptionText = tessivar::proxyListAddressOption;
    const QCommandLineOption addressOption(QString::fromUtf8(addressOptionText::Name),
                                           QString::fromUtf8(addressOptionText::Description),
                                           QString::fromUtf8(addressOptionText::ValueName),
                                           QString::fromUtf8(tessivar::ProxyListAddress));
    parser.addOption(addressOption);
    parser.addPositionalArgument(
        QStringLiteral("COUNTRY"),
        QStringLiteral("A country code in any letter case, a row number 0 to 10, or a name."),
        QStringLiteral("COUNTRY..."));

    if (!parser.parse(QCoreApplication::arguments())) {
        usageError(parser.errorText().toStdString());
    }
    if (parser.isSet(helpOption)) {
        parser.showHelp(tessivar::cli::ExitAllFound);
    }
    if (parser.isSet(versionOption)) {
        parser.showVersion();
    }

    const std::string address = parser.value(addressOption).toStdString();
    if (const auto problem = tessivar::proxyListAddressOption::usageError(address)) {
        usageError(tessivar::cli::escapeControls(*problem), false);
    }

    const QStringList countries = parser.positionalArguments();
    if (countries.isEmpty()) {
        usageError("no country given");
    }
    std::vector<int> rows;
    for (const QString& country : countries) {
        const std::optional<int> row = tessivar::cli::resolveCountry(country.toStdString());
        if (!row) {
            usageError("unknown country \"" + country.toStdString() + "\"");
        }
        rows.push_back(*row);
    }

    // With the built-in address the local service is started here when nothing answers there,
    // and stopped again when the searches are done.
    tessivar::LocalService service(tessivar::LocalServiceHost, tessivar::LocalServicePort);
    if (!parser.isSet(addressOption)) {
        const char* path = std::getenv("PATH");
        service.start(
            tessivar::findLocalServiceProgram(tessivar::ownExecutableDir(), path ? path : ""));
    }
    tessivar::HttpClient client;
    tessivar::WaitForLocalService fetcher(client, service);
    tessivar::cli::ConsoleWindow window(STDOUT_FILENO, STDERR_FILENO);
    try {
        return tessivar::cli::searchCountries(window, fetcher, address, rows);
    } catch (const std::exception& error) {
        // Only the output itself failing gets here; the searches' own errors are reported above.
        std::fprintf(stderr, "tessivar-search: %s\n", error.what());
        return tessivar::cli::ExitFetchFailed;
    }
}
