#include "SourceCatalogue.h"

#include <string>

namespace tessivar::service {

namespace {

// Free lists hosted in mainland China, which users there reach without a proxy while the lists
// kept abroad are often slow or cut off, and which carry the proxies in China that the lists
// abroad rarely hold. Each page is one source, fetched once a refresh like every other. They
// come first among the built-in sources, so that a new install starts them first.
constexpr const char* InMainlandChina[] = {
    "https://www.89ip.cn/index_1.html",
    "https://www.89ip.cn/index_2.html",
    "https://www.kuaidaili.com/free/inha/",
    "https://www.kuaidaili.com/free/intr/",
    "https://www.docip.net/data/free.json",
    // The site is also read over plain HTTP, where it may not answer HTTPS.
    "https://www.ip3366.net/free/?stype=1 http://www.ip3366.net/free/?stype=1",
    "https://www.ip3366.net/free/?stype=3 http://www.ip3366.net/free/?stype=3",
};

} // namespace

const std::vector<SourceSpec>& defaultSources()
{
    // Lists whose maintainers state a refresh rhythm of a day or less; the README names them with
    // their hosts, formats, terms and how each was judged alive. A list can still stop changing
    // without notice: the engine marks a source whose content stays the same, or whose candidates
    // never work, as stale and fetches it once a day. A list kept on GitHub is also read through
    // jsDelivr's two CDN names, which answer where raw.githubusercontent.com cannot be reached;
    // the lists kept off GitHub are the plain-text exports of two free list sites.
    struct GitHubList
    {
        const char* repository; // OWNER/REPO
        const char* branch;
        const char* path;
        const char* label; // empty: the lines carry their types, or there is none
    };
    static constexpr GitHubList OnGitHub[] = {
        {"TheSpeedX/PROXY-List", "master", "http.txt", "http"},
        {"TheSpeedX/PROXY-List", "master", "socks4.txt", "socks4"},
        {"TheSpeedX/PROXY-List", "master", "socks5.txt", "socks5"},
        {"monosans/proxy-list", "main", "proxies/http.txt", "http"},
        {"monosans/proxy-list", "main", "proxies/socks4.txt", "socks4"},
        {"monosans/proxy-list", "main", "proxies/socks5.txt", "socks5"},
        {"proxifly/free-proxy-list", "main", "proxies/all/data.txt", ""},
        {"vakhov/fresh-proxy-list", "master", "http.txt", "http"},
        {"vakhov/fresh-proxy-list", "master", "socks4.txt", "socks4"},
        {"vakhov/fresh-proxy-list", "master", "socks5.txt", "socks5"},
    };
    static constexpr const char* OffGitHub[] = {
        "https://api.proxyscrape.com/v2/?request=displayproxies&protocol=http&timeout=10000"
        "&country=all&ssl=all&anonymity=all http",
        "https://api.proxyscrape.com/v2/?request=displayproxies&protocol=socks4&timeout=10000"
        "&country=all socks4",
        "https://api.proxyscrape.com/v2/?request=displayproxies&protocol=socks5&timeout=10000"
        "&country=all socks5",
        "https://spys.me/proxy.txt http",
        "https://spys.me/socks.txt socks5",
    };
    static const std::vector<SourceSpec> sources = [] {
        std::string text;
        for (const char* line : InMainlandChina)
            text += std::string(line) + "\n";
        for (const GitHubList& list : OnGitHub) {
            const std::string repository = list.repository, branch = list.branch, path = list.path;
            text += "https://raw.githubusercontent.com/" + repository + "/" + branch + "/" + path;
            for (const char* cdn : {"cdn", "fastly"})
                text += " https://" + std::string(cdn) + ".jsdelivr.net/gh/" + repository + "@" +
                        branch + "/" + path;
            text += " " + std::string(list.label) + "\n";
        }
        for (const char* line : OffGitHub)
            text += std::string(line) + "\n";
        return parseSources(text);
    }();
    return sources;
}

} // namespace tessivar::service
