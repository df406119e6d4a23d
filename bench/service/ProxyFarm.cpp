// tessivar-proxy-farm: thousands of fake proxies on loopback for the service's benchmarks, with a
// judge and a source server listing them. Runs until SIGINT or SIGTERM.
//
//   tessivar-proxy-farm --dir DIR [--live N] [--dead N] [--unreachable N] [--stalling N]
//                       [--refusing N] [--threads N] [--live-kinds mixed|http] [--tls on|off]
//                       [--more-sources N] [--per-source N] [--rate BYTES_PER_SECOND]
//
// Live proxies (forwarding, CONNECT, SOCKS4, SOCKS5 in turn, or forwarding only with
// `--live-kinds http`) sit on 127.64.0.0/16 and up, dead
// ones (half refusing, half closing at once) on 127.96.0.0/16 and up, and unreachable candidates
// (nothing at all behind them) on 127.112.0.0/12, stalling http ones (accepting, never answering)
// on 127.80.0.0/16 and up. With --tls on, an HTTPS target answering the caller's address listens
// on 127.0.0.3 with a certificate from a test CA. With --more-sources, the source server also
// serves that many further lists of --per-source unreachable candidates each, on 127.112.0.0/12
// after the --unreachable ones. With --rate, every list is sent at that many bytes a second.
// When everything listens, DIR holds:
//   sources.txt    a sources file naming the farm's source server
//   more-sources.txt  the further lists' addresses, one a line
//   curl-args.txt  per candidate the curl options that check it the way the service does
//   judge-url      the judge's address
//   tls-url, ca-file  the HTTPS target and its CA (with --tls on)
//   ready          written last

#include "ProxyWorld.h"
#include "SourceServer.h"
#include "TlsFixtures.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <sys/resource.h>

namespace {

using tessivar::test::FakeJudge;
using tessivar::test::FakeProxyKind;
using tessivar::test::ProxyWorld;
using tessivar::test::SourceServer;

// The n-th address of the /16 block starting at 127.<first>.0.0, skipping .0 and .255 last bytes.
std::string farmAddress(int first, std::size_t n)
{
    const std::size_t perBlock = 254 * 256;
    const std::size_t block = n / perBlock;
    const std::size_t within = n % perBlock;
    return "127." + std::to_string(first + block) + "." + std::to_string(within / 254) + "." +
           std::to_string(1 + within % 254);
}

void raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int usage()
{
    std::cerr
        << "usage: tessivar-proxy-farm --dir DIR [--live N] [--dead N] [--unreachable N] "
           "[--stalling N] [--refusing N] [--threads N] [--live-kinds mixed|http] [--tls on|off] "
           "[--more-sources N] [--per-source N] [--rate BYTES_PER_SECOND]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path dir;
    std::size_t live = 2000;
    std::size_t dead = 500;
    std::size_t unreachable = 0;
    std::size_t stalling = 0;
    std::size_t refusing = 0;
    std::size_t moreSources = 0;
    std::size_t perSource = 100'000;
    std::size_t rate = 0;
    bool tls = false;
    std::size_t threads = 2;
    bool onlyHttp = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--dir") {
            dir = value;
        } else if (name == "--live") {
            live = std::stoul(value);
        } else if (name == "--dead") {
            dead = std::stoul(value);
        } else if (name == "--unreachable") {
            unreachable = std::stoul(value);
        } else if (name == "--refusing") {
            refusing = std::stoul(value);
        } else if (name == "--stalling") {
            stalling = std::stoul(value);
        } else if (name == "--more-sources") {
            moreSources = std::stoul(value);
        } else if (name == "--per-source") {
            perSource = std::stoul(value);
        } else if (name == "--rate") {
            rate = std::stoul(value);
        } else if (name == "--tls" && (value == "on" || value == "off")) {
            tls = value == "on";
        } else if (name == "--threads") {
            threads = std::stoul(value);
        } else if (name == "--live-kinds" && (value == "mixed" || value == "http")) {
            onlyHttp = value == "http";
        } else {
            return usage();
        }
    }
    if (dir.empty() || argc % 2 == 0) {
        return usage();
    }
    raiseDescriptorLimit();

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before any thread starts, so only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::filesystem::create_directories(dir);
    FakeJudge judge("127.0.0.2");
    ProxyWorld world(threads);
    SourceServer sources;

    std::string list;
    std::ofstream curlArgs(dir / "curl-args.txt");
    const auto listCandidate = [&](const std::string& scheme, const std::string& endpoint) {
        list += scheme + "://" + endpoint + "\n";
        if (scheme == "https") {
            curlArgs << "--proxytunnel -x http://" << endpoint << "\n";
        } else {
            curlArgs << "-x " << scheme << "://" << endpoint << "\n";
        }
    };
    // An HTTP proxy that also tunnels, as most do: the HTTPS check passes through it.
    const FakeProxyKind liveKinds[] = {FakeProxyKind::ForwardingAndConnect,
                                       FakeProxyKind::ConnectOnly, FakeProxyKind::Socks4,
                                       FakeProxyKind::Socks5};
    const char* liveSchemes[] = {"http", "https", "socks4", "socks5"};
    for (std::size_t i = 0; i < live; ++i) {
        const std::size_t kind = onlyHttp ? 0 : i % 4;
        const std::size_t proxy = world.add(farmAddress(64, i), {liveKinds[kind], {}, {}});
        listCandidate(liveSchemes[kind], world.endpoint(proxy));
    }
    for (std::size_t i = 0; i < dead; ++i) {
        const FakeProxyKind kind = i % 2 ? FakeProxyKind::Closing : FakeProxyKind::Refusing;
        const std::size_t proxy = world.add(farmAddress(96, i), {kind, {}, {}});
        listCandidate(liveSchemes[i % 4], world.endpoint(proxy));
    }
    for (std::size_t i = 0; i < refusing; ++i) {
        const std::size_t proxy = world.add(farmAddress(88, i), {FakeProxyKind::Refusing, {}, {}});
        listCandidate("http", world.endpoint(proxy));
    }
    for (std::size_t i = 0; i < stalling; ++i) {
        const std::size_t proxy = world.add(farmAddress(80, i), {FakeProxyKind::Stalling, {}, {}});
        listCandidate("http", world.endpoint(proxy));
    }
    for (std::size_t i = 0; i < unreachable; ++i) {
        listCandidate(liveSchemes[i % 4], farmAddress(112, i) + ":" + std::to_string(9 + i % 7));
    }
    curlArgs.close();
    sources.setRate(rate);
    sources.setBody("/farm.txt", list);
    std::ofstream moreUrls(dir / "more-sources.txt");
    for (std::size_t s = 0; s < moreSources; ++s) {
        std::string more;
        for (std::size_t i = 0; i < perSource; ++i)
            more += std::string(liveSchemes[i % 4]) + "://" +
                    farmAddress(112, unreachable + s * perSource + i) + ":" +
                    std::to_string(9 + i % 7) + "\n";
        const std::string path = "/more-" + std::to_string(s) + ".txt";
        sources.setBody(path, std::move(more));
        moreUrls << sources.url(path) << "\n";
    }
    moreUrls.close();

    std::ofstream(dir / "sources.txt") << sources.url("/farm.txt") << "\n";
    std::ofstream(dir / "judge-url") << judge.url() << "\n";
    std::unique_ptr<tessivar::test::TestCertificates> certificates;
    std::unique_ptr<tessivar::test::FakeTlsTarget> target;
    if (tls) {
        certificates = std::make_unique<tessivar::test::TestCertificates>(dir / "tls", "127.0.0.3");
        target = std::make_unique<tessivar::test::FakeTlsTarget>(
            "127.0.0.3", certificates->targetCertificate, certificates->targetKey);
        std::ofstream(dir / "tls-url") << target->url() << "\n";
        std::ofstream(dir / "ca-file") << certificates->caFile.string() << "\n";
    }
    std::ofstream(dir / "ready") << "live " << live << " dead " << dead << " unreachable "
                                 << unreachable << "\n";
    std::cout << "ready: " << live << " live, " << dead << " dead, " << unreachable
              << " unreachable; judge " << judge.url() << std::endl;

    int received = 0;
    sigwait(&stopSignals, &received);
    std::cout << "farm: " << world.totalAccepts() << " connections accepted, judge answered "
              << judge.requests() << " requests";
    if (target)
        std::cout << "; TLS target: " << target->requests() << " requests, " << target->handshakes()
                  << " handshakes, " << target->resumedHandshakes() << " resumed";
    std::cout << std::endl;
    return 0;
}
