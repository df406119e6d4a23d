/*
 * Builds the service's settings from service.conf and the command line, and writes the help text.
 * One table maps each option name to a setter that checks and stores its value, and both sources
 * go through it, so a value meets the same rules wherever it is given. The file is applied first
 * and the arguments after it, onto a struct that already holds the defaults, so the later value
 * wins. The first bad value ends parsing with an OptionsError. Both passes also record the names
 * and values they set, from which the warnings about exposed secrets are made at the end.
 */
#include "ServiceOptions.h"

#include "AsciiText.h"
#include "GatewayRequest.h"
#include "ServiceLimits.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace tessivar::service {

namespace {

using Setter = std::function<void(ServiceOptions&, const std::string& value)>;

// How one option is read: `flag` marks those that may stand without a value on the command line.
// Both callers pass a flag's setter only "true" or "false", having parsed the user's spelling
// themselves.
struct OptionSpec
{
    bool flag;
    Setter set;
};

// A value as a message shows it: quoted, control characters escaped, so that the message stays
// one line whatever was given.
std::string shownValue(std::string_view value)
{
    // Bytes from 0x80 up pass unchanged, so that UTF-8 text stays readable, while a tab shows as
    // \x09.
    std::string out = "\"";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + '"';
}

// Accepts only plain digits through to the end: from_chars takes no blank or sign for an unsigned
// number, reports overflow in `ec`, and leaves `ptr` short of `end` for "80x". Port 0 is refused
// here, unlike in parseHostPort.
bool parsePort(std::string_view text)
{
    unsigned number = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, number);
    return !text.empty() && ec == std::errc{} && ptr == end && number >= 1 && number <= 65535;
}

// Both bounds are inclusive. A value such as "12h" stops at the letter, so `ptr` differs from
// `end` and the whole value is refused instead of being read as 12.
unsigned parseCount(const std::string& name, const std::string& value, unsigned low, unsigned high)
{
    unsigned result = 0;
    const auto* end = value.data() + value.size();
    const auto [ptr, ec] = std::from_chars(value.data(), end, result);
    if (value.empty() || ec != std::errc{} || ptr != end || result < low || result > high)
        throw OptionsError("--" + name + " 需要 " + std::to_string(low) + " 到 " +
                           std::to_string(high) + " 之间的整数，而不是 " + shownValue(value));
    return result;
}

std::chrono::milliseconds parseSeconds(const std::string& name, const std::string& value)
{
    // Whole or decimal seconds, so tests can ask for short timeouts.
    double seconds = 0;
    // With noskipws a leading blank makes the read fail, and the eof test below refuses anything
    // left after the number, as in "5s".
    std::istringstream in(value);
    in >> std::noskipws >> seconds;
    if (value.empty() || !in.eof() || in.fail() || !std::isfinite(seconds) || seconds < 0.001 ||
        seconds > 3600)
        throw OptionsError("--" + name + " 需要 0.001 到 3600 之间的秒数，而不是 " +
                           shownValue(value));
    // Rounds instead of truncating, so that a product falling just under a whole number loses no
    // millisecond. The lower bound of 0.001 keeps the result from being zero; 2.5 gives 2500.
    return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

// HOST:PORT with a numeric host ([v6] allowed) and a port 0..65535.
std::pair<std::string, std::uint16_t> parseHostPort(const std::string& name,
                                                    const std::string& value)
{
    const auto bad = [&] {
        return OptionsError("--" + name + " 需要 HOST:PORT（数字地址），而不是 " +
                            shownValue(value));
    };
    // The last colon splits, since an IPv6 host has colons of its own: "[::1]:8080" gives "[::1]"
    // and "8080".
    const auto colon = value.rfind(':');
    if (colon == std::string::npos)
        throw bad();
    std::string host = value.substr(0, colon);
    // inet_pton knows only the bare address, so the brackets go, and the host returned has none
    // either.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Large enough for either address family. The bytes are thrown away, as the call only checks
    // the form and the host is kept as text.
    unsigned char buffer[16];
    if (inet_pton(AF_INET, host.c_str(), buffer) != 1 &&
        inet_pton(AF_INET6, host.c_str(), buffer) != 1)
        throw bad();
    const std::string port = value.substr(colon + 1);
    unsigned number = 0;
    const auto* end = port.data() + port.size();
    const auto [ptr, ec] = std::from_chars(port.data(), end, number);
    if (port.empty() || ec != std::errc{} || ptr != end || number > 65535)
        throw bad();
    return {host, static_cast<std::uint16_t>(number)};
}

void parseListen(ServiceOptions& options, const std::string& value)
{
    // Both fields are assigned together after the parse has succeeded, so a refused value changes
    // neither.
    std::tie(options.listenHost, options.listenPort) = parseHostPort("listen", value);
}

void parseGateway(ServiceOptions& options, const std::string& value)
{
    // Set for "off" as well, so that a gateway switched off or chosen by the user can be told from
    // the default one.
    options.gatewayGiven = true;
    if (value == "off")
        options.gateway.reset();
    else
        options.gateway = parseHostPort("gateway", value);
}

void parseGatewayCountry(ServiceOptions& options, const std::string& value)
{
    // The first equals sign splits. Without one the country becomes empty and the check below
    // refuses the value.
    const auto equals = value.find('=');
    std::string country = value.substr(0, equals == std::string::npos ? 0 : equals);
    for (char& c : country)
        c = asciiUpper(c);
    if (equals == std::string::npos || !gateway::isCountryCode(country))
        throw OptionsError(
            "--gateway-country 需要 CC=HOST:PORT（CC 为两个字母的国家代码），而不是 " +
            shownValue(value));
    const auto [host, port] = parseHostPort("gateway-country", value.substr(equals + 1));
    // Entries add up, and a country given twice has two. Replacing the file's entries is left to
    // parseServiceOptions.
    options.gatewayCountries.push_back({country, host, port});
}

// The spellings are matched exactly, in lower case, and an empty value is refused. `name` goes
// into the message as it comes, so the caller decides whether it carries the dashes.
bool parseFlag(const std::string& name, const std::string& value)
{
    if (value == "true" || value == "yes" || value == "1")
        return true;
    if (value == "false" || value == "no" || value == "0")
        return false;
    throw OptionsError(name + " 的值只能是 true 或 false，而不是 " + shownValue(value));
}

// Refuses only an empty value; whether the path exists is not looked at here.
std::filesystem::path parsePath(const std::string& name, const std::string& value)
{
    if (value.empty())
        throw OptionsError("--" + name + " 需要一个路径");
    return value;
}

// The table is built on the first call and lives until the program ends, so the iterators its
// callers hold stay valid. A new option needs an entry here to be accepted from either source, and
// a line in serviceUsage to be known to users.
const std::map<std::string, OptionSpec, std::less<>>& optionTable()
{
    static const std::map<std::string, OptionSpec, std::less<>> table{
        {"listen", {false, parseListen}},
        {"sources",
         {false,
          [](ServiceOptions& o, const std::string& v) { o.sources = parsePath("sources", v); }}},
        {"country-database",
         {false,
          [](ServiceOptions& o, const std::string& v) {
              o.countryDatabase = parsePath("country-database", v);
              // Keeps parseServiceOptions from offering the system's database in place of the one
              // asked for.
              o.countryDatabaseGiven = true;
          }}},
        {"country-database-url",
         {false,
          [](ServiceOptions& o, const std::string& v) {
              // An empty value is stored as it is, because it turns downloading off;
              // checkedUrlOption would refuse it for having no scheme.
              o.countryDatabaseUrl =
                  v.empty() ? v : checkedUrlOption("country-database-url", v, {"http", "https"});
          }}},
        {"country-database-max-age",
         {false,
          [](ServiceOptions& o, const std::string& v) {
              // Days become hours, so 30 is stored as 720. The upper limit of 3650 days makes
              // 87600, far within an unsigned.
              o.countryDatabaseMaxAge =
                  std::chrono::hours(24 * parseCount("country-database-max-age", v, 1, 3650));
          }}},
        {"fetch-proxy",
         {false,
          [](ServiceOptions& o, const std::string& v) {
              o.fetchProxy = checkedUrlOption(
                  "fetch-proxy", v, {"http", "https", "socks4", "socks4a", "socks5", "socks5h"});
          }}},
        {"state-dir",
         {false,
          [](ServiceOptions& o, const std::string& v) { o.stateDir = parsePath("state-dir", v); }}},
        {"lists-dir",
         {false,
          [](ServiceOptions& o, const std::string& v) { o.listsDir = parsePath("lists-dir", v); }}},
        {"check-url",
         {false,
          [](ServiceOptions& o, const std::string& v) {
              // Each is one judge; service.conf's line is split into them before.
              o.checkUrls.push_back(checkedUrlOption("check-url", v, {"http"}));
          }}},
        {"check-tls-url",
         {false,
          [](ServiceOptions& o, const std::string& v) {
              // Has to be tested before the URL check, which would refuse the word. The empty
              // string stored for it means no HTTPS check.
              if (v == "none") {
                  o.checkTlsUrl.clear();
                  return;
              }
              o.checkTlsUrl = checkedUrlOption("check-tls-url", v, {"https"});
          }}},
        {"check-ca-file",
         {false, [](ServiceOptions& o,
                    const std::string& v) { o.checkCaFile = parsePath("check-ca-file", v); }}},
        // The last one given of the two wins, the command line coming after service.conf.
        {"judge-secret",
         {false,
          [](ServiceOptions& o, const std::string& v) {
              // Unlike the other messages, this one leaves the value out, so that a rejected
              // secret is not printed.
              if (v.size() < limits::JudgeSecretLeast)
                  throw OptionsError("--judge-secret 至少需要 " +
                                     std::to_string(limits::JudgeSecretLeast) + " 个字符");
              o.judgeSecret = v;
              o.judgeSecretFile.reset();
          }}},
        {"judge-secret-file",
         {false,
          [](ServiceOptions& o, const std::string& v) {
              o.judgeSecretFile = parsePath("judge-secret-file", v);
              o.judgeSecret.reset();
          }}},
        {"concurrency",
         {false,
          [](ServiceOptions& o, const std::string& v) {
              o.concurrency = parseCount("concurrency", v, 1, 10000);
          }}},
        {"connections-per-client",
         {false,
          [](ServiceOptions& o, const std::string& v) {
              o.connectionsPerClient = parseCount("connections-per-client", v, 1, 1024);
          }}},
        {"held-per-client",
         {false,
          [](ServiceOptions& o, const std::string& v) {
              // Zero is allowed here, while the two counts above start at 1.
              o.heldPerClient = parseCount("held-per-client", v, 0, 1024);
          }}},
        {"connect-timeout",
         {false,
          [](ServiceOptions& o, const std::string& v) {
              o.connectTimeout = parseSeconds("connect-timeout", v);
          }}},
        {"timeout",
         {false,
          [](ServiceOptions& o, const std::string& v) { o.timeout = parseSeconds("timeout", v); }}},
        {"max-age",
         {false,
          [](ServiceOptions& o, const std::string& v) {
              // The limit is one week, 10080 minutes, as it is for the refresh below.
              o.maxAge = std::chrono::minutes(parseCount("max-age", v, 1, 7 * 24 * 60));
          }}},
        {"refresh",
         {false,
          [](ServiceOptions& o, const std::string& v) {
              o.refresh = std::chrono::minutes(parseCount("refresh", v, 1, 7 * 24 * 60));
          }}},
        {"allow-private-addresses",
         {true,
          [](ServiceOptions& o, const std::string& v) {
              o.allowPrivateAddresses = parseFlag("allow-private-addresses", v);
          }}},
        {"once",
         {true, [](ServiceOptions& o, const std::string& v) { o.once = parseFlag("once", v); }}},
        {"gateway", {false, parseGateway}},
        {"gateway-country", {false, parseGatewayCountry}},
        {"gateway-password-file",
         {false,
          [](ServiceOptions& o, const std::string& v) {
              o.gatewayPasswordFile = parsePath("gateway-password-file", v);
          }}},
        {"gateway-sticky",
         {false,
          [](ServiceOptions& o, const std::string& v) {
              o.gatewaySticky = std::chrono::minutes(parseCount("gateway-sticky", v, 0, 24 * 60));
          }}},
    };
    return table;
}

// Picks the base directory for settings or state. `fallback` is relative to the home directory,
// and with no home set it hangs off the root, as in /.config.
std::filesystem::path baseDir(const std::string& xdg, const std::string& home, const char* fallback)
{
    // The XDG rules ignore a relative value.
    if (!xdg.empty() && xdg.front() == '/')
        return xdg;
    return std::filesystem::path(home.empty() ? "/" : home) / fallback;
}

// A `#` starts a comment only at the start of a line or after whitespace, so that a value such as
// a path or a URL may hold one.
std::string_view withoutComment(std::string_view line)
{
    for (std::size_t i = 0; i < line.size(); ++i)
        if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
            return line.substr(0, i);
    return line;
}

// Whether a proxy URL carries a password (user:password@host).
bool holdsPassword(std::string_view url)
{
    const auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    // Only the part before the path counts, so that an @ or a colon further on is not taken for a
    // login.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const auto at = rest.rfind('@');
    return at != std::string_view::npos && rest.substr(0, at).find(':') != std::string_view::npos;
}

// The option names, among those set, whose values are secrets.
std::vector<std::string> secretsIn(const std::vector<std::pair<std::string, std::string>>& set)
{
    // Looks at each value set, including one that a later value replaced, since the earlier one
    // can still be read where it was written. Each name is listed once.
    std::vector<std::string> names;
    for (const auto& [name, value] : set)
        if (name == "judge-secret" || (name == "fetch-proxy" && holdsPassword(value)))
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
    return names;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : "、") + name;
    return text;
}

// A file holding a secret that others than its owner may read.
bool readableByOthers(const std::filesystem::path& file)
{
    // stat follows a symbolic link, so the mode is that of the file it leads to. If the call fails
    // the answer is false and no warning is made.
    struct stat st
    {
    };
    return ::stat(file.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

// Applies the file's lines to `options` in order, so a repeated name usually takes its last value,
// and adds each known name with its value to `set`. A missing file is no error and leaves the
// defaults; a malformed line, an unknown name or a refused value throws with the file and line
// number in front.
void readConfigFile(const std::filesystem::path& file, ServiceOptions& options,
                    std::vector<std::pair<std::string, std::string>>& set)
{
    std::error_code error;
    if (!std::filesystem::exists(file, error))
        return;
    std::ifstream in(file);
    if (!in)
        throw OptionsError("无法读取配置文件 " + file.string());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const auto where = file.string() + ":" + std::to_string(number);
        // Editors on some systems start a UTF-8 file with a byte order mark.
        if (number == 1 && line.starts_with("\xEF\xBB\xBF"))
            line.erase(0, 3);
        // The comment is cut before trimming, so that the blanks between the value and the # go as
        // well. A line holding only a comment ends up empty and is skipped.
        const std::string text(trim(withoutComment(line), BlanksAndCr));
        if (text.empty())
            continue;
        const auto equals = text.find('=');
        if (equals == std::string::npos)
            throw OptionsError(where + ": 需要 name = value");
        const std::string name(trim(std::string_view(text).substr(0, equals), BlanksAndCr));
        const std::string value(trim(std::string_view(text).substr(equals + 1), BlanksAndCr));
        const auto option = optionTable().find(name);
        if (option == optionTable().end())
            throw OptionsError(where + ": 未知选项 " + shownValue(name));
        set.emplace_back(name, value);
        try {
            // The setter appends one judge, so the list is emptied first. Otherwise the line's
            // judges would join the defaults, or those of an earlier check-url line, instead of
            // replacing them.
            if (name == "check-url") {
                // The line names the whole chain, its judges separated by blanks.
                options.checkUrls.clear();
                std::istringstream words(value);
                std::string url;
                while (words >> url)
                    option->second.set(options, url);
                // An empty value gives no words. Passing it to the setter all the same makes the
                // URL check refuse it, where the service would otherwise be left with no judges.
                if (options.checkUrls.empty())
                    option->second.set(options, value);
            } else if (option->second.flag)
                option->second.set(options, parseFlag(name, value) ? "true" : "false");
            else
                option->second.set(options, value);
        } catch (const OptionsError& e) {
            // The setters know nothing of files, so the place is added here, where it is known.
            throw OptionsError(where + ": " + e.what());
        }
    }
    // getline stops in the same way at the end of the file and at a read error. Without this test
    // a file read only in part would pass as complete.
    if (in.bad())
        throw OptionsError("无法读取配置文件 " + file.string());
}

} // namespace

// Checks in the order in which the parts can be told apart: stray characters, scheme, login, host,
// port. The value comes back exactly as given, with neither its case nor its login changed.
std::string checkedUrlOption(std::string_view option, const std::string& value,
                             std::initializer_list<std::string_view> schemes)
{
    const auto refuse = [&](const std::string& why) {
        return OptionsError("--" + std::string(option) + " " + why + ": " + shownValue(value));
    };
    if (std::any_of(value.begin(), value.end(), [](char c) {
            // As a signed char, a byte from 0x80 up would be negative and count as a control
            // character. The cast lets such bytes through here; in a host name they are refused
            // further down.
            const auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte == 0x7f;
        }))
        throw refuse("不能含有空格或控制字符");

    const auto separator = value.find("://");
    const std::string scheme =
        lower(std::string_view(value).substr(0, separator == std::string::npos ? 0 : separator));
    if (separator == std::string::npos ||
        std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) {
        // Lists the accepted schemes for the message, so that it follows whatever the option
        // allows.
        std::string names;
        for (const auto name : schemes)
            names += (names.empty() ? "" : " 或 ") + std::string(name) + "://";
        throw refuse("需要 " + names + " 地址");
    }

    const std::string_view rest = std::string_view(value).substr(separator + 3);
    // The authority ends at the first slash, question mark or #. Without any of them find_first_of
    // returns npos and all of the rest is taken.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The login has to go before a port is looked for, since it may hold a colon:
    // "user:pw@host:8080" becomes "host:8080".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // Unset means that no port was written. A bare colon, as in "host:", sets it to an empty text,
    // which parsePort then refuses.
    std::optional<std::string_view> port;
    // Inside brackets the colons belong to the address, so the port is looked for only after the
    // closing one: "[::1]:443" gives "::1" and then ":443".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        unsigned char address[16];
        if (close == std::string_view::npos ||
            inet_pton(AF_INET6, std::string(authority.substr(1, close - 1)).c_str(), address) != 1)
            throw refuse("的主机不是有效的 IPv6 地址");
        const auto after = authority.substr(close + 1);
        // Only a port may follow the bracket; "[::1]x" is refused.
        if (!after.empty() && after.front() != ':')
            throw refuse("的主机不是有效的 IPv6 地址");
        if (!after.empty())
            port = after.substr(1);
    } else {
        // The first colon splits, so an IPv6 address without brackets cannot pass: "::1" leaves no
        // host, and "fe80::1" leaves ":1" as its port.
        if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (host.empty())
            throw refuse("缺少主机");
        // The ranges are spelled out because isalnum depends on the locale. Letters outside ASCII
        // are refused.
        if (!std::all_of(host.begin(), host.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_';
            }))
            throw refuse("的主机名含有无效字符");
    }
    if (port && !parsePort(*port))
        throw refuse("的端口须在 1 到 65535 之间");
    return value;
}

// Only builds the path and does not look whether the file exists. With /home/u as home and no XDG
// value it is /home/u/.config/tessivar/service.conf.
std::filesystem::path configFilePath(const OptionEnvironment& environment)
{
    return baseDir(environment.xdgConfigHome, environment.home, ".config") / "tessivar" /
           "service.conf";
}

// The order of the steps matters: defaults that depend on the environment, then help and version,
// then the file, then the arguments, and last the warnings, which need the names gathered from
// both. Any bad value throws, so a caller that gets a result has one in which each value given
// passed its check.
ParsedOptions parseServiceOptions(const std::vector<std::string>& args,
                                  const OptionEnvironment& environment)
{
    ParsedOptions parsed;
    ServiceOptions& options = parsed.options;
    options.countryDatabase =
        environment.executableDir / ".." / "share" / "tessivar" / "geo-whois-asn-country.mmdb";
    // Works on the text alone: /opt/t/bin/../share becomes /opt/t/share, with no symbolic link
    // followed.
    options.countryDatabase = options.countryDatabase.lexically_normal();
    options.stateDir =
        baseDir(environment.xdgStateHome, environment.home, ".local/state") / "tessivar";

    // --help and --version answer before anything is read.
    for (const auto& arg : args) {
        // Each argument is looked at, even one that stands as the value of the option before it,
        // so "--state-dir --help" prints the help. A broken service.conf cannot get in the way, as
        // it is read later.
        if (arg == "--help" || arg == "-h") {
            parsed.action = ParsedOptions::Action::Help;
            return parsed;
        }
        if (arg == "--version") {
            parsed.action = ParsedOptions::Action::Version;
            return parsed;
        }
    }

    const auto configFile = configFilePath(environment);
    options.configFile = configFile;
    std::vector<std::pair<std::string, std::string>> fromFile, fromCommandLine;
    readConfigFile(configFile, options, fromFile);
    // Has to happen before the arguments are applied, while a proxy that is set can only have come
    // from the file.
    if (!options.fetchProxy.empty())
        options.fetchProxyFrom = "service.conf";

    // The judges given on the command line replace those of the file and the defaults.
    bool judgesGiven = false;
    bool countryPortsGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // There are no positional arguments and no short forms apart from -h, which was answered
        // above. A lone "--" is refused as well.
        if (arg.rfind("--", 0) != 0 || arg.size() == 2)
            throw OptionsError("多余的参数 " + shownValue(arg) + "（用 --help 查看用法）");
        std::string name = arg.substr(2);
        std::optional<std::string> value;
        if (const auto equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        const auto option = optionTable().find(name);
        if (option == optionTable().end())
            throw OptionsError("未知选项 --" + name + "（用 --help 查看用法）");
        // A flag never takes the next argument: "--once=false" works, while in "--once false" the
        // second word is refused as a stray argument. Flags hold no secrets, so they are not
        // recorded for the warnings.
        if (option->second.flag) {
            option->second.set(options, value ? (parseFlag("--" + name, *value) ? "true" : "false")
                                              : "true");
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size())
                throw OptionsError("选项 --" + name + " 缺少值");
            // Taken as it is, even if it begins with dashes; the increment keeps the loop from
            // reading it again as an option.
            value = args[++i];
        }
        // Only the first one clears the list. The setter appends, so two --check-url options leave
        // both judges, in the order given.
        if (name == "check-url" && !judgesGiven) {
            options.checkUrls.clear();
            judgesGiven = true;
        }
        // Likewise the country ports.
        if (name == "gateway-country" && !countryPortsGiven) {
            options.gatewayCountries.clear();
            countryPortsGiven = true;
        }
        option->second.set(options, *value);
        fromCommandLine.emplace_back(name, *value);
        if (name == "fetch-proxy")
            options.fetchProxyFrom = "--fetch-proxy";
        // Set only in this loop, so a listen line in service.conf does not count.
        options.listenGiven = options.listenGiven || name == "listen";
    }

    // Any local user reads a process's command line in /proc/PID/cmdline.
    for (const auto& name : secretsIn(fromCommandLine))
        parsed.warnings.push_back(
            "警告：命令行上的 --" + name + (name == "judge-secret" ? "，" : " 含有密码，") +
            "本机其他用户都能从 /proc/" + std::to_string(::getpid()) + "/cmdline 读到；" +
            (name == "judge-secret"
                 ? "请改用 --judge-secret-file FILE（文件权限 600），或在 " + configFile.string() +
                       " 中写 judge-secret-file = FILE"
                 : "请改在 " + configFile.string() + " 中写 fetch-proxy = URL（文件权限 600）"));
    std::error_code error;
    // The form with an error code does not throw, so a database whose state cannot be read counts
    // as not there. A --country-database from either source skips this.
    if (!options.countryDatabaseGiven && !environment.systemCountryDatabase.empty() &&
        std::filesystem::is_regular_file(environment.systemCountryDatabase, error))
        options.systemCountryDatabase = environment.systemCountryDatabase;
    // Uses what the file set, whether or not the command line replaced it, because the secret
    // still stands in the file. One warning names them all.
    if (const auto names = secretsIn(fromFile); !names.empty() && readableByOthers(configFile))
        parsed.warnings.push_back("警告：" + configFile.string() + " 含有密钥（" + joined(names) +
                                  "），但同组或其他用户可以读取；请执行 chmod 600 " +
                                  configFile.string());
    return parsed;
}

// The defaults shown come from the same constants that initialise ServiceOptions, so changing a
// limit changes the help with it.
std::string serviceUsage()
{
    // Generic because the counts of the durations and the plain limits differ in type. Where a
    // count is divided, to show hours as days or milliseconds as seconds, the division is a whole
    // one, so a default of 1500 ms would show as 1.
    const auto number = [](auto n) { return std::to_string(n); };
    return "用法：tessivar-service [选项]\n"
           "收集公开代理的候选地址，查出国家，检查哪些可用，并按国家提供新鲜的列表。\n"
           "\n"
           "  --listen HOST:PORT          列表、状态页和 /judge 的地址（默认 " +
           std::string(limits::DefaultListenHost) + ":" +
           std::to_string(limits::DefaultListenPort) +
           "）\n"
           "  --sources FILE              候选来源文件（默认内置列表）\n"
           "  --country-database FILE     MMDB 国家数据库（默认 geoipupdate 维护的\n"
           "                              " +
           std::string(SystemCountryDatabase) +
           "，\n"
           "                              没有时用随程序安装的数据库）\n"
           "  --country-database-url URL  国家数据库过旧时从这里下载新的（默认 jsDelivr 上的\n"
           "                              同一 npm 包；空值表示不更新）\n"
           "  --country-database-max-age DAYS  数据库超过此天数即更新（默认 " +
           number(limits::DefaultCountryDatabaseMaxAge.count() / 24) +
           "）\n"
           "  --fetch-proxy URL           获取来源和下载数据库所用的代理，检查目标不能直接\n"
           "                              访问时也经它访问（默认按环境变量\n"
           "                              http_proxy、https_proxy、all_proxy、no_proxy）；\n"
           "                              含密码时请写在 service.conf 中\n"
           "  --state-dir DIR             状态数据库所在目录（默认 $XDG_STATE_HOME/tessivar）\n"
           "  --lists-dir DIR             另把每个列表写成 DIR/<类型>/<国家>.txt\n"
           "  --check-url URL             "
           "经代理请求的检查目标，可给多次，按优先顺序（默认一组公开目标）\n"
           "  --check-tls-url URL         经代理建立 TLS 隧道的 HTTPS 目标，none "
           "表示不检查（默认 " +
           std::string(DefaultCheckTlsUrl) +
           "）\n"
           "  --check-ca-file FILE        只为 TLS 检查目标另加的受信任证书\n"
           "  --judge-secret-file FILE    从文件读取 /judge 证明所用的密钥（默认每次启动随机\n"
           "                              生成）：不超过 " +
           number(limits::SecretFileMostBytes) + " 字节的普通文件，去掉首尾空白后至少 " +
           number(limits::JudgeSecretLeast) +
           " 个字符；\n"
           "                              --judge-secret TEXT 也可，但其他用户看得到\n"
           "  --concurrency N             同时进行的检查数（默认 " +
           number(limits::DefaultConcurrency) +
           "）\n"
           "  --connections-per-client N  每个客户端同时可开的连接数（默认 " +
           number(limits::DefaultConnectionsPerClient) +
           "；本机客户端\n"
           "                              按用户区分，其他按地址）\n"
           "  --held-per-client N         每个客户端同时等待检查结果的请求数（默认 " +
           number(limits::DefaultHeldPerClient) +
           "）\n"
           "  --connect-timeout SECONDS   每次检查的连接时限（默认 " +
           number(limits::DefaultConnectTimeout.count() / 1000) +
           "）\n"
           "  --timeout SECONDS           每次检查的总时限（默认 " +
           number(limits::DefaultCheckTimeout.count() / 1000) +
           "）\n"
           "  --max-age MINUTES           只提供在此时间内通过检查的代理（默认 " +
           number(limits::DefaultMaxAge.count()) +
           "）\n"
           "  --refresh MINUTES           重新获取来源的间隔（默认 " +
           number(limits::DefaultRefresh.count()) +
           "）\n"
           "  --allow-private-addresses   允许连接回环、私有和保留地址上的候选，网关也可经代理\n"
           "                              访问这些地址\n"
           "  --gateway HOST:PORT         代理网关：HTTP 代理与 SOCKS5/SOCKS4a 共用的端口，\n"
           "                              经所选国家验证可用的代理上网，用户名即国家代码\n"
           "                              （默认 " +
           std::string(limits::DefaultGatewayHost) + ":" + number(limits::DefaultGatewayPort) +
           "；off 表示关闭）\n"
           "  --gateway-country CC=HOST:PORT  另开一个只经 CC 国代理的网关端口，可给多次\n"
           "  --gateway-password-file FILE    网关密码所在的文件（至少 " +
           number(limits::JudgeSecretLeast) +
           " 个字符）；\n"
           "                              网关监听非回环地址时必须给出\n"
           "  --gateway-sticky MINUTES    同一客户端访问同一主机时沿用同一出口的分钟数（默认 " +
           number(limits::DefaultGatewaySticky.count()) +
           "，\n"
           "                              0 表示每个连接都换；用户名加 -rotate 也是每次都换）\n"
           "  --once                      获取、检查一遍、写出列表和状态后退出；\n"
           "                              只有同时给出 --listen 时才提供服务\n"
           "  --help, --version\n"
           "\n"
           "每个选项也可以在 $XDG_CONFIG_HOME/tessivar/service.conf 中写成 name = value，\n"
           "开关写成 name = true；check-url 在一行中列出全部地址，以空格分隔；命令行优先。\n"
           "命令行上的值本机其他用户都能看到：密钥和代理密码请写在该文件中（权限 600）。\n"
           "\n"
           "退出状态：0 服务时正常停止或 --once 完成；1 运行中无法保存状态；\n"
           "2 选项错误，或数据库、来源文件、目录、监听地址或网关地址不可用，\n"
           "  或网关监听非回环地址却没有 --gateway-password-file；\n"
           "4 --once 时没有一个来源能够获取；\n"
           "130、143 --once 一轮被 SIGINT、SIGTERM 中断（只为检查已全部结束的国家写出列表）。\n";
}

} // namespace tessivar::service
