#include "EmbeddedWorld.h"

#include "ChildProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessivar::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string readLink(const fs::path& link)
{
    std::error_code error;
    return fs::read_symlink(link, error).string();
}

} // namespace

std::string enterPrivateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP;
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    const std::string error = up ? "" : std::string("loopback up: ") + std::strerror(errno);
    if (fd >= 0) {
        ::close(fd);
    }
    return error;
}

bool builtInAddressAnswers()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8642);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool answered =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
}

std::vector<ProcessInfo> processesInThisNetwork(const std::string& program)
{
    const std::string network = readLink("/proc/self/ns/net");
    std::vector<ProcessInfo> found;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            fs::path(readLink(entry.path() / "exe")).filename() != program ||
            readLink(entry.path() / "ns/net") != network) {
            continue;
        }
        // "PID (comm) STATE PPID ...": comm may hold blanks, the last ')' ends it.
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t close = text.rfind(')');
        char state = 0;
        int parent = 0;
        if (close != std::string::npos &&
            std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && state != 'Z' &&
            state != 'X') {
            found.push_back({static_cast<pid_t>(std::stoi(name)), static_cast<pid_t>(parent)});
        }
    }
    return found;
}

EmbeddedWorld::EmbeddedWorld(fs::path directory) : dir(std::move(directory))
{
    fs::remove_all(dir);
    fs::create_directories(dir / "config" / "tessivar");
    m_proxy = m_proxies.add("127.30.0.1", {FakeProxyKind::Forwarding, 0ms, {}});
    m_sources.setBody("/http.txt", m_proxies.endpoint(m_proxy) + "\n");
    std::ofstream(dir / "sources.txt") << m_sources.url("/http.txt") << " http\n";
    writeCountryDatabase(dir / "country.mmdb", {{"127.30.0.0/16", "CN"}}, dir / "logs");
    std::ofstream(dir / "config" / "tessivar" / "service.conf")
        << "# the test's world\n"
        << "sources = " << (dir / "sources.txt").string() << "\n"
        << "country-database = " << (dir / "country.mmdb").string() << "\n"
        << "state-dir = " << (dir / "state").string() << "\n"
        << "check-url = " << m_judge.url() << "\n"
        << "check-tls-url = none\n"
        << "allow-private-addresses = true\n"
        << "connect-timeout = 2\n"
        << "timeout = 3\n";
}

std::map<std::string, std::string> EmbeddedWorld::environment() const
{
    std::map<std::string, std::string> env{{"HOME", (dir / "home").string()},
                                           {"XDG_CONFIG_HOME", (dir / "config").string()},
                                           {"XDG_STATE_HOME", (dir / "state-home").string()},
                                           {"no_proxy", "*"},
                                           {"QT_QPA_PLATFORM", "offscreen"}};
    if (::geteuid() == 0) {
        env.emplace("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    return env;
}

std::string EmbeddedWorld::expectedList() const
{
    return m_proxies.endpoint(m_proxy) + "\n";
}

} // namespace tessivar::test
