#include "ServiceProgram.h"

#include "CountryDatabase.h"
#include "CountryDatabaseUpdater.h"
#include "EngineNetwork.h"
#include "FetchProxy.h"
#include "FetchSituation.h"
#include "Gateway.h"
#include "HttpFrontEnd.h"
#include "ListFiles.h"
#include "SecretFile.h"
#include "ServiceEngine.h"
#include "ServiceLimits.h"
#include "ServiceOptions.h"
#include "SourceCatalogue.h"
#include "SourceList.h"
#include "StateLock.h"
#include "Store.h"
#include "SystemErrorText.h"
#include "Version.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <optional>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace tessivar::service {

namespace {

constexpr const char* Program = "tessivar-service";

void say(const std::string& line)
{
    const std::string text = std::string(Program) + ": " + line + "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::filesystem::path executableDir(const char* argv0)
{
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        self = std::filesystem::absolute(argv0, error);
    return self.parent_path();
}

std::vector<SourceSpec> readSources(const std::optional<std::filesystem::path>& file)
{
    if (!file)
        return defaultSources();
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || std::filesystem::is_directory(*file))
        throw std::runtime_error("无法读取来源文件 " + file->string());
    try {
        return parseSources(text.str());
    } catch (const std::exception& e) {
        throw std::runtime_error("来源文件 " + file->string() + " " + e.what());
    }
}

void makeWritableDir(const std::filesystem::path& dir, const char* what)
{
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error || ::access(dir.c_str(), W_OK | X_OK) != 0)
        throw std::runtime_error(std::string("无法创建或写入") + what + " " + dir.string() +
                                 (error ? "：" + systemErrorText(error.value()) : std::string()));
}

// The state holds source addresses with their passwords and keys: the folder is its owner's
// alone (0700), and so is each file in it (0600), those an earlier version left open included.
// Files created later are private too: the store's log and index take the database's mode, the
// lock and the downloaded database are created so. Links are not followed. Returns what failed.
std::optional<std::string> keepPrivate(const std::filesystem::path& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return dir.string() + ": " + std::strerror(errno);
    std::optional<std::string> problem;
    struct stat st
    {
    };
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
        problem = dir.string() + ": " + std::strerror(errno);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        const int file = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (file < 0)
            continue;
        if (::fstat(file, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
            ::fchmod(file, st.st_mode & 0700) != 0 && !problem)
            problem = entry.path().string() + ": " + std::strerror(errno);
        ::close(file);
    }
    ::close(fd);
    return problem;
}

// Every check holds a socket, and the front end up to MaxConnections more: hundreds in flight
// overrun the usual soft limit of 1024 descriptors. The hard limit is as far as it may go.
void raiseOpenFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The threads beside the loop (front end, list reader, checkpointer) each took a heap of their own,
// which held what they had freed apart from the rest: 12% more memory at the peak of a round, for
// no speed measured. One heap serves every thread.
void shareOneHeap()
{
    ::mallopt(M_ARENA_MAX, 1);
}

// The signals that stop the service cleanly.
sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Stops the engine on SIGTERM or SIGINT. The signals are blocked in every thread and taken here.
class SignalWatcher final
{
public:
    explicit SignalWatcher(ServiceEngine& engine)
        : m_thread([this, &engine] {
              const sigset_t set = stopSignals();
              const timespec tick{0, 100'000'000};
              while (!m_done) {
                  if (const int taken = sigtimedwait(&set, nullptr, &tick); taken > 0) {
                      m_signal = taken;
                      engine.stop();
                      return;
                  }
              }
          })
    {
    }
    ~SignalWatcher()
    {
        m_done = true;
        m_thread.join();
    }
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // The signal that stopped the engine, or 0.
    int signal() const { return m_signal; }

private:
    std::atomic<bool> m_done{false};
    std::atomic<int> m_signal{0};
    std::thread m_thread;
};

// Where the program's lines go: stderr, after --once's progress line, which is redrawn in place on
// a terminal at most ten times a second and cleared before any other line.
class Console final
{
public:
    explicit Console(bool progressBar) : m_progressBar(progressBar) {}

    void line(const std::string& text)
    {
        clear();
        say(text);
    }

    bool showsProgress() const { return m_progressBar; }
    void progress(std::size_t done, std::size_t total)
    {
        const auto now = std::chrono::steady_clock::now();
        if (done < total && now - m_last < limits::ProgressRedraw)
            return;
        m_last = now;
        constexpr std::size_t Width = 30;
        const std::size_t filled = total ? done * Width / total : Width;
        std::string bar = "\r检查中 [" + std::string(filled, '#') +
                          std::string(Width - filled, '.') + "] " + std::to_string(done) + "/" +
                          std::to_string(total) + "\033[K";
        std::fputs(bar.c_str(), stderr);
        std::fflush(stderr);
        m_shown = true;
    }

    void clear()
    {
        if (m_shown)
            std::fputs("\r\033[K", stderr);
        m_shown = false;
    }

private:
    const bool m_progressBar;
    std::chrono::steady_clock::time_point m_last{};
    bool m_shown = false;
};

// What the gateway may carry traffic through: every fresh entry of the lists, by country, with the
// type it was verified as (the https list holds the CONNECT proxies that carried verified TLS).
std::shared_ptr<const GatewayExits> gatewayExitsOf(const ListSnapshot& snapshot)
{
    auto exits = std::make_shared<GatewayExits>();
    for (const auto& [country, lists] : snapshot.countries()) {
        std::vector<GatewayExit>& into = exits->countries[country];
        for (std::size_t i = 0; i < lists.size(); ++i)
            for (const ListEntry& entry : lists[i].entries) {
                const auto colon = entry.endpoint.rfind(':');
                into.push_back(
                    {entry.endpoint.substr(0, colon),
                     static_cast<std::uint16_t>(std::stoul(entry.endpoint.substr(colon + 1))),
                     AllProxyTypes[i], entry.totalTime});
            }
        std::stable_sort(into.begin(), into.end(), [](const GatewayExit& a, const GatewayExit& b) {
            return a.time < b.time;
        });
    }
    exits->checking = snapshot.status().checking;
    exits->starting = sourcesStateOf(snapshot.status().places) == SourcesState::Fetching;
    return exits;
}

// The engine and the front end that serves its lists need each other: the engine publishes to
// the front end and tells it when a held country's checks have ended, and the front end's threads
// ask the engine for checks. Both are built here, in the one order that works: the engine first,
// as the front end starts from its lists; the front end second. They are destroyed the other way
// round (the members' order): the front end stops its threads before the engine they call goes.
// The engine reaches the front end only from run(), on the thread that built both, so the
// pointer it goes through is set before and cleared after without a lock.
class ServingEngine final
{
public:
    // Without a socket there is no front end (a --once round).
    ServingEngine(EngineSettings settings, EngineNetwork& network, Store& store, const Clock& clock,
                  EngineHooks hooks, ListenSocket* socket, FrontEndBounds bounds,
                  std::shared_ptr<const JudgeSecret> secret, Gateway* gateway)
        : m_engine(std::move(settings), network, store, clock, reachingFrontEnd(std::move(hooks))),
          m_gateway(gateway)
    {
        if (socket) {
            auto first = m_engine.snapshotNow();
            if (m_gateway) {
                m_gateway->setExits(gatewayExitsOf(*first));
                m_gateway->reportFailuresTo(
                    [this](const GatewayFailure& failure) { m_engine.recheckSoon(failure.proxy); });
            }
            m_frontEnd = std::make_unique<HttpFrontEnd>(
                *socket, std::move(first),
                [this](const std::string& country) { m_engine.checkHeldCountry(country); }, bounds,
                std::move(secret), &clock);
        }
    }
    ~ServingEngine()
    {
        // The gateway outlives this; its reports must not reach an engine that is gone.
        if (m_gateway)
            m_gateway->reportFailuresTo({});
    }
    ServingEngine(const ServingEngine&) = delete;
    ServingEngine& operator=(const ServingEngine&) = delete;

    ServiceEngine& engine() { return m_engine; }

    // Runs the engine until it stops, serving meanwhile; SIGTERM and SIGINT stop it. Returns the
    // signal that did, or 0.
    int run()
    {
        m_serving = m_frontEnd.get();
        int stoppedBy = 0;
        {
            SignalWatcher watcher(m_engine);
            m_engine.run();
            stoppedBy = watcher.signal();
        }
        m_serving = nullptr;
        return stoppedBy;
    }

private:
    EngineHooks reachingFrontEnd(EngineHooks hooks)
    {
        hooks.publish = [this](std::shared_ptr<const ListSnapshot> snapshot) {
            if (m_gateway && m_serving)
                m_gateway->setExits(gatewayExitsOf(*snapshot));
            if (m_serving)
                m_serving->publish(std::move(snapshot));
        };
        hooks.holdEnded = [this](const std::string& country) {
            if (m_serving)
                m_serving->holdEnded(country);
        };
        return hooks;
    }

    ServiceEngine m_engine;
    Gateway* m_gateway = nullptr;             // none when turned off
    std::unique_ptr<HttpFrontEnd> m_frontEnd; // after the engine: destroyed before it
    HttpFrontEnd* m_serving = nullptr;        // m_frontEnd while run() runs
};

// What the command line asks for: to leave at once with a status, or to run with these options.
struct CommandLine
{
    std::optional<int> exitNow;
    ServiceOptions options;
    std::optional<std::string> judgeSecret; // given, or read from its file
    std::optional<std::string> gatewayPassword;
};

CommandLine readCommandLine(int argc, char** argv)
{
    const OptionEnvironment env{environment("HOME"), environment("XDG_CONFIG_HOME"),
                                environment("XDG_STATE_HOME"), executableDir(argv[0]),
                                SystemCountryDatabase};
    CommandLine line;
    ParsedOptions parsed;
    try {
        parsed = parseServiceOptions(std::vector<std::string>(argv + 1, argv + argc), env);
    } catch (const OptionsError& e) {
        say(e.what());
        line.exitNow = ExitUsage;
        return line;
    }
    if (parsed.action == ParsedOptions::Action::Help) {
        std::fputs(serviceUsage().c_str(), stdout);
        line.exitNow = ExitOk;
        return line;
    }
    if (parsed.action == ParsedOptions::Action::Version) {
        std::printf("%s %s\n", Program, tessivar::Version);
        line.exitNow = ExitOk;
        return line;
    }
    line.options = std::move(parsed.options);
    line.judgeSecret = line.options.judgeSecret;
    if (line.options.judgeSecretFile) {
        try {
            line.judgeSecret = readSecretFile(*line.options.judgeSecretFile, "judge-secret-file",
                                              limits::JudgeSecretLeast, parsed.warnings);
        } catch (const SecretFileError& e) {
            say(e.what());
            line.exitNow = ExitUsage;
            return line;
        }
    }
    if (line.options.gatewayPasswordFile) {
        try {
            line.gatewayPassword =
                readSecretFile(*line.options.gatewayPasswordFile, "gateway-password-file",
                               limits::JudgeSecretLeast, parsed.warnings);
        } catch (const SecretFileError& e) {
            say(e.what());
            line.exitNow = ExitUsage;
            return line;
        }
    }
    for (const std::string& warning : parsed.warnings)
        say(warning);
    return line;
}

// The country database in use and where it came from, as the status page names it.
struct ChosenDatabase
{
    std::shared_ptr<const CountryDatabase> database;
    std::string origin;
};

// The database geoipupdate keeps, where there is one, else the bundled one (which must open).
ChosenDatabase openCountryDatabase(const ServiceOptions& options)
{
    if (options.systemCountryDatabase) {
        try {
            auto system = std::make_shared<const CountryDatabase>(*options.systemCountryDatabase);
            if (!system->isCountryDatabase())
                throw std::runtime_error(options.systemCountryDatabase->string() +
                                         "：不是国家数据库");
            return {std::move(system), options.systemCountryDatabase->string() +
                                           "（由 geoipupdate 维护，优先于随程序安装的数据库）"};
        } catch (const std::exception& e) {
            say(std::string("警告：无法使用 geoipupdate 维护的国家数据库 ") + e.what() +
                "，改用随程序安装的数据库");
        }
    }
    try {
        return {std::make_shared<const CountryDatabase>(options.countryDatabase),
                options.countryDatabase.string()};
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("无法读取国家数据库 ") + e.what());
    }
}

void prepareDirectories(const ServiceOptions& options)
{
    if (options.listsDir) {
        makeWritableDir(*options.listsDir, "列表目录");
        checkListsDir(*options.listsDir);
    }
    makeWritableDir(options.stateDir, "状态目录");
    if (const auto problem = keepPrivate(options.stateDir))
        say("警告：无法使状态目录只有本人能读写（" + *problem + "），其中的来源地址可能含有密码");
}

std::unique_ptr<Store> openStore(const std::filesystem::path& stateDir)
{
    const auto stateFile = stateDir / "state.sqlite3";
    std::optional<std::filesystem::path> damaged;
    std::unique_ptr<Store> store;
    try {
        store = openState(stateFile, SystemClock().now(), damaged);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("无法打开状态数据库：") + e.what());
    }
    if (damaged)
        say("状态数据库 " + stateFile.string() + " 已损坏，已移到 " + damaged->string() +
            "，从空状态重新开始");
    return store;
}

// What the service stands on, acquired before it starts: each part either opens or refuses the
// start with a reason. Members in the order they are acquired, released the other way round.
struct Ground
{
    ChosenDatabase database;
    std::vector<SourceSpec> sources;
    std::unique_ptr<ListenSocket> socket; // none for a --once round without --listen
    std::unique_ptr<Gateway> gateway;     // none when off or not serving
    std::string gatewayProblem;           // why the default gateway port is not served
    std::unique_ptr<StateLock> lock;
    std::unique_ptr<Store> store;
};

std::filesystem::path keptDatabaseFile(const ServiceOptions& options)
{
    return options.stateDir / "country.mmdb";
}

bool renewsDatabase(const ServiceOptions& options)
{
    return !options.countryDatabaseUrl.empty();
}

// Everything that can be refused is tried before anything is created on disk. Throws with the
// reason the start is refused.
GatewaySettings gatewaySettings(const ServiceOptions& options,
                                const std::optional<std::string>& password)
{
    GatewaySettings settings;
    if (options.gateway)
        settings.ports.push_back({options.gateway->first, options.gateway->second, {}});
    for (const GatewayCountryPort& port : options.gatewayCountries)
        settings.ports.push_back({port.host, port.port, port.country});
    settings.password = password;
    settings.allowPrivateAddresses = options.allowPrivateAddresses;
    settings.connectionsPerClient = options.connectionsPerClient;
    settings.sticky = options.gatewaySticky;
    return settings;
}

Ground acquireGround(const ServiceOptions& options, const std::optional<std::string>& password)
{
    Ground ground;
    ground.database = openCountryDatabase(options);
    ground.sources = readSources(options.sources);
    if (options.checkCaFile && !std::ifstream(*options.checkCaFile))
        throw std::runtime_error("无法读取 TLS 检查目标的证书文件 " +
                                 options.checkCaFile->string());
    // A single round needs no front end, and must not collide with a running service's.
    if (!options.once || options.listenGiven)
        ground.socket = std::make_unique<ListenSocket>(options.listenHost, options.listenPort);
    if (ground.socket && (options.gateway || !options.gatewayCountries.empty())) {
        try {
            ground.gateway = std::make_unique<Gateway>(gatewaySettings(options, password));
        } catch (const GatewayError& e) {
            // The default port taken (by a second service, say) costs the gateway, not the
            // lists; an address the user chose must work.
            if (!e.inUse() || options.gatewayGiven || !options.gatewayCountries.empty())
                throw std::runtime_error(e.what());
            ground.gatewayProblem = std::string(e.what()) + "，本次不提供网关";
        }
    }
    prepareDirectories(options);
    ground.lock = std::make_unique<StateLock>(options.stateDir);
    ground.store = openStore(options.stateDir);
    // A database downloaded earlier is preferred when a new download would be taken over the base
    // one; with renewal off the base one is used.
    if (renewsDatabase(options)) {
        const std::filesystem::path kept = keptDatabaseFile(options);
        auto opened = CountryDatabaseUpdater::openNewest(
            std::move(ground.database.database), std::move(ground.database.origin), kept,
            SystemClock().now(), ground.store->sampleAddresses(limits::DatabaseSampleSize));
        ground.database = {std::move(opened.database), std::move(opened.origin)};
        if (!opened.passedOver.empty())
            say("未使用状态目录中下载的国家数据库 " + kept.string() + "：" + opened.passedOver);
    }
    return ground;
}

EngineSettings engineSettings(const ServiceOptions& options, const Ground& ground)
{
    EngineSettings settings;
    settings.sources = ground.sources;
    settings.refresh = options.refresh;
    settings.maxAge = options.maxAge;
    settings.concurrency = options.concurrency;
    settings.allowPrivateAddresses = options.allowPrivateAddresses;
    settings.once = options.once;
    settings.listsDir = options.listsDir;
    settings.version = tessivar::Version;
    settings.database.origin = ground.database.origin;
    settings.database.built = ground.database.database->buildTime();
    settings.fetchProxy = fetchProxyInUse(options.fetchProxy, options.fetchProxyFrom, &std::getenv);
    settings.tlsCheckOff = options.checkTlsUrl.empty();
    settings.fetchSituation =
        fetchSituation(options.fetchProxy, settings.fetchProxy, options.configFile);
    return settings;
}

FetchSettings fetchSettings(const ServiceOptions& options)
{
    FetchSettings settings;
    settings.connectTimeout = limits::SourceConnectTimeout;
    settings.timeout = limits::SourceTimeout;
    settings.silenceTimeout = limits::SourceSilenceTimeout;
    settings.proxy = options.fetchProxy;
    settings.allowPrivateAddresses = options.allowPrivateAddresses;
    return settings;
}

CheckSettings checkSettings(const ServiceOptions& options,
                            std::shared_ptr<const JudgeSecret> secret, const Clock& clock,
                            std::function<void(const std::string&)> log)
{
    CheckSettings settings;
    settings.judgeUrls = options.checkUrls;
    settings.tlsUrl = options.checkTlsUrl;
    settings.caFile = options.checkCaFile ? options.checkCaFile->string() : std::string();
    settings.connectTimeout = options.connectTimeout;
    settings.timeout = options.timeout;
    settings.secret = std::move(secret);
    settings.fetchProxy = options.fetchProxy;
    settings.log = std::move(log);
    settings.clock = &clock;
    return settings;
}

FrontEndBounds frontEndBounds(const ServiceOptions& options)
{
    FrontEndBounds bounds;
    bounds.connectionsPerClient = options.connectionsPerClient;
    bounds.heldPerClient = options.heldPerClient;
    return bounds;
}

void warnOfOldDatabase(const Clock& clock, const ServiceOptions& options,
                       const ChosenDatabase& chosen)
{
    if (clock.now() - chosen.database->buildTime() > limits::DatabaseWarnAge)
        say("警告：国家数据库 " + chosen.origin + " 已超过 " +
            std::to_string(limits::DatabaseWarnAge.count()) + " 天，构建于 " +
            isoTime(chosen.database->buildTime()) +
            (renewsDatabase(options) ? "，将尝试下载更新" : "，请更新"));
}

void sayListening(const ServiceOptions& options, const ListenSocket& socket)
{
    const std::string address = socket.address();
    say("正在监听 " + address);
    if (!ListenSocket::isLoopback(options.listenHost))
        say("注意：" + address + " 不是回环地址，网络上的其他机器现在也能访问本服务");
}

// Builds the network, the database's renewal, the engine and its front end over the ground, and
// runs them until a stop, or to the end of a --once round. Throws when the state cannot be kept.
int serve(const ServiceOptions& options, std::shared_ptr<const JudgeSecret> secret, Ground& ground,
          const Clock& clock, Console& console)
{
    const auto logLine = [&console](const std::string& line) { console.line(line); };
    EngineSettings settings = engineSettings(options, ground);
    CurlNetwork network(options.concurrency + limits::ExtraTransfers,
                        checkSettings(options, secret, clock, logLine), fetchSettings(options));
    Store& store = *ground.store;
    CountryDatabaseUpdater updater(
        {renewsDatabase(options) ? options.countryDatabaseUrl : std::string(),
         options.countryDatabaseMaxAge, keptDatabaseFile(options),
         [&store] { return store.sampleAddresses(limits::DatabaseSampleSize); }},
        ground.database.database, ground.database.origin, clock, logLine);
    ground.database.database.reset(); // from here on, the updater holds the one in use

    EngineHooks hooks;
    hooks.countryOf = [&updater](std::string_view address) {
        return updater.current()->countryOf(address).value_or(std::string());
    };
    // A --once round renews a due database once its sources are read and before it checks, within
    // the download's own bound, so that a list generator started from a timer stays current; a
    // service polls every turn.
    if (options.once)
        hooks.beforeChecks = [&updater](EngineNetwork& net) {
            updater.poll(net.fetcher());
            return updater.downloading();
        };
    else
        hooks.everyTurn = [&updater](EngineNetwork& net) { updater.poll(net.fetcher()); };
    hooks.database = [&updater] { return updater.status(); };
    if (Gateway* gateway = ground.gateway.get())
        hooks.gateway = [gateway] { return gateway->status(); };
    hooks.log = logLine;
    if (console.showsProgress())
        hooks.progress = [&console](std::size_t done, std::size_t total) {
            console.progress(done, total);
        };

    ServingEngine serving(std::move(settings), network, store, clock, std::move(hooks),
                          ground.socket.get(), frontEndBounds(options), std::move(secret),
                          ground.gateway.get());
    // The socket keeps its address after the front end took it over.
    if (ground.socket)
        sayListening(options, *ground.socket);
    if (ground.gateway)
        for (const std::string& address : ground.gateway->status().addresses)
            say("网关正在监听 " + address);
    if (!ground.gatewayProblem.empty())
        say("警告：" + ground.gatewayProblem);

    const int stoppedBy = serving.run();
    console.clear();
    ServiceEngine& engine = serving.engine();
    // A --once round cut short says so, and its status tells a script which signal it was.
    if (options.once && engine.interrupted()) {
        say("本轮检查被中断，只为检查已全部结束的国家写出了列表");
        return ExitSignalled + (stoppedBy != 0 ? stoppedBy : SIGTERM);
    }
    if (options.once && engine.sourcesFetched() == 0) {
        say("没有一个代理来源能够获取，列表中没有新的候选");
        return ExitNoSources;
    }
    return ExitOk;
}

} // namespace

int runServiceProgram(int argc, char** argv)
{
    // Before any thread starts, so every thread inherits the mask.
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();
    shareOneHeap();

    CommandLine line = readCommandLine(argc, argv);
    if (line.exitNow)
        return *line.exitNow;
    const ServiceOptions& options = line.options;

    Ground ground;
    try {
        ground = acquireGround(options, line.gatewayPassword);
    } catch (const std::exception& e) {
        say(e.what());
        return ExitUsage;
    }

    const SystemClock clock;
    warnOfOldDatabase(clock, options, ground.database);
    Console console(options.once && ::isatty(STDERR_FILENO));
    // One secret for the judge this service serves and the proofs its checks verify.
    auto secret = std::make_shared<const JudgeSecret>(
        line.judgeSecret ? JudgeSecret::fromText(*line.judgeSecret) : JudgeSecret::random());
    try {
        return serve(options, std::move(secret), ground, clock, console);
    } catch (const std::exception& e) {
        console.line(e.what());
        return ExitFailure;
    }
}

} // namespace tessivar::service
