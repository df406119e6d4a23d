#pragma once

#include "ProxyWorld.h"
#include "SourceServer.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tessivar::test {

// Takes this process into a network namespace of its own with its loopback interface up, so that
// 127.0.0.0/8, the built-in port 8642 included, is the tests' alone. Must run before any thread
// starts. Returns why it could not, or an empty string.
std::string enterPrivateNetwork();

// Whether something accepts connections on the built-in address 127.0.0.1:8642.
bool builtInAddressAnswers();

struct ProcessInfo
{
    pid_t pid;
    pid_t parent;
};

// Live processes of the named program in this process's network namespace (ended ones waiting
// to be reaped do not count).
std::vector<ProcessInfo> processesInThisNetwork(const std::string& program);
inline std::vector<ProcessInfo> servicesInThisNetwork()
{
    return processesInThisNetwork("tessivar-service");
}

template <typename Condition> bool eventually(Condition done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One working Chinese proxy, its source, a judge and a country database, in `dir`; the
// service finds them through the user's configuration file there, as a user's own settings
// would reach it.
class EmbeddedWorld
{
public:
    explicit EmbeddedWorld(std::filesystem::path dir);

    // The environment under which a program finds the configuration: HOME and the XDG folders
    // in `dir`, no proxy, Qt offscreen.
    std::map<std::string, std::string> environment() const;
    // The list the service answers for CN once it has checked the proxy.
    std::string expectedList() const;

    std::filesystem::path dir;

private:
    ProxyWorld m_proxies;
    SourceServer m_sources;
    FakeJudge m_judge{"127.0.0.2"};
    std::size_t m_proxy = 0;
};

} // namespace tessivar::test
