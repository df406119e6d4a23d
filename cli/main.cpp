// tessivar-search: the proxy search from the command line, one search per COUNTRY argument.

#include "CommandLineText.h"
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

namespace commandLine = tessivar::commandLine;

// Prints the problem, the country list if wanted and the pointer to the help, then ends the
// process. std::exit does not run the destructors of main's locals, so this must be called only
// before the LocalService exists, as each call in main is.
[[noreturn]] void usageError(const std::string& problem, bool listCountries = true)
{
    std::string text = "tessivar-search: " + problem + "\n";
    if (listCountries) {
        text += "可用的国家（代码、行号、名称）：\n" + tessivar::cli::validCountriesText();
    }
    text += std::string(commandLine::SeeHelp) + "\n";
    std::fputs(text.c_str(), stderr);
    std::exit(tessivar::cli::ExitUsage);
}

// The row range 0 to 10 is written by hand in this text, while the list under it is built from the
// table. A change in the number of rows needs the range changed too.
std::string helpText()
{
    const std::string address = "--" + std::string(tessivar::proxyListAddressOption::Name) + " <" +
                                std::string(tessivar::proxyListAddressOption::ValueName) + ">";
    const std::string addressText = std::string(tessivar::proxyListAddressOption::Description) +
                                    "\n（默认 " + std::string(tessivar::ProxyListAddress) + "）";
    const commandLine::OptionHelp options[] = {
        {"-h, --help", "显示本帮助并退出"},
        {"-v, --version", "显示版本并退出"},
        {address, addressText},
    };
    return "用法：tessivar-search [选项] 国家...\n"
           "依次为每个国家向代理列表服务查询，把找到的代理写到标准输出，每行一个。\n"
           "使用默认的列表地址时，本机没有服务在运行，就自己启动 tessivar-service，\n"
           "查完后把它一起结束。\n"
           "\n"
           "国家可以写成代码（不分大小写）、行号 0 到 10，或中文名称：\n" +
           tessivar::cli::validCountriesText() +
           "\n"
           "选项：\n" +
           commandLine::optionsText(options) +
           "\n"
           "退出状态：0 每个国家都找到了代理；1 有一次查询失败；2 用法错误；\n"
           "3 有一个国家没有找到代理（服务说明的原因写在提示的下一行）。\n";
}

} // namespace

// The whole command line is checked before a service is started or a search run, so a bad second
// country means that the first is not searched either.
int main(int argc, char* argv[])
{
    // Must exist before QCoreApplication::arguments() is read below.
    QCoreApplication app(argc, argv);

    // Qt's own --help would list --help-all and Qt's options, in English: the help is ours.
    QCommandLineParser parser;
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption versionOption(
        QStringList{QStringLiteral("v"), QStringLiteral("version")});
    const QCommandLineOption addressOption(
        QString::fromUtf8(tessivar::proxyListAddressOption::Name), QString(),
        QString::fromUtf8(tessivar::proxyListAddressOption::ValueName),
        QString::fromUtf8(tessivar::ProxyListAddress));
    parser.addOptions({helpOption, versionOption, addressOption});

    // parse() only reports failure, where process() would print Qt's own message and exit. It runs
    // before the help test, so an unknown option next to --help is still a usage error.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::vector<std::string> unknown;
        for (const QString& name : parser.unknownOptionNames()) {
            unknown.push_back(name.toStdString());
        }
        usageError(commandLine::parseProblem(unknown, parser.errorText().toStdString()));
    }
    // Tested before the countries are looked at, so help and version need no COUNTRY argument.
    // With both options given, help wins.
    if (parser.isSet(helpOption)) {
        std::fputs(helpText().c_str(), stdout);
        return tessivar::cli::ExitAllFound;
    }
    if (parser.isSet(versionOption)) {
        std::printf("tessivar-search %s\n", tessivar::Version);
        return tessivar::cli::ExitAllFound;
    }

    // Without the option, value() returns the default given to addressOption above.
    const std::string address = parser.value(addressOption).toStdString();
    if (const auto problem = tessivar::proxyListAddressOption::usageError(address)) {
        // A list of countries would not help with a bad address, hence false.
        usageError(tessivar::cli::escapeControls(*problem), false);
    }

    const QStringList countries = parser.positionalArguments();
    if (countries.isEmpty()) {
        usageError("没有给出国家");
    }
    std::vector<int> rows;
    for (const QString& country : countries) {
        const std::optional<int> row = tessivar::cli::resolveCountry(country.toStdString());
        if (!row) {
            usageError("未知的国家 \"" + tessivar::cli::escapeControls(country.toStdString()) +
                       "\"");
        }
        // Order and duplicates are kept: "de de" searches the same row twice.
        rows.push_back(*row);
    }

    // With the built-in address the local service is started here when nothing answers there,
    // and stopped again when the searches are done.
    tessivar::LocalService service(tessivar::LocalServiceHost, tessivar::LocalServicePort);
    tessivar::cli::ServiceSituation situation;
    // What counts is whether the option was given, not its value. Spelling out the default address
    // still starts no service here and leaves situation at its false defaults, which turns
    // errorHint's advice off.
    if (!parser.isSet(addressOption)) {
        const char* path = std::getenv("PATH");
        // getenv returns null when PATH is unset, and a null pointer must not become a string, so
        // an empty text takes its place.
        const std::string program =
            tessivar::findLocalServiceProgram(tessivar::ownExecutableDir(), path ? path : "");
        // An empty program means none was found. That is kept for errorHint, which then says so
        // when a connection is refused, instead of advising to run the program.
        situation = {true, !program.empty()};
        service.start(program);
    }
    // Locals are destroyed in reverse order, so the window, fetcher and client are gone before the
    // service is.
    tessivar::HttpClient client;
    tessivar::WaitForLocalService fetcher(client, service);
    tessivar::cli::ConsoleWindow window(STDOUT_FILENO, STDERR_FILENO);
    try {
        return tessivar::cli::searchCountries(window, fetcher, address, rows, situation);
    } catch (const std::exception& error) {
        // Only the output itself failing gets here; the searches' own errors are reported above.
        std::fprintf(stderr, "tessivar-search: %s\n", error.what());
        // A failed write ends the run with the rows left unsearched, unlike a failed fetch, though
        // both give status 1.
        return tessivar::cli::ExitFetchFailed;
    }
}
