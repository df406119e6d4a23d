#include "FetchProxy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>

namespace tessivar::service {
namespace {

// Which proxy a person is shown for https:// and http:// fetches, given what the option (or
// service.conf) and the environment say: one row each.
struct RouteCase
{
    const char* name;
    std::string configured; // with from "--fetch-proxy"
    std::map<std::string, std::string> environment;
    std::optional<ProxyRoute> https;
    std::optional<ProxyRoute> http;
    std::string noProxy;
};

void PrintTo(const RouteCase& c, std::ostream* out)
{
    *out << c.name;
}

class FetchProxyRoutes : public ::testing::TestWithParam<RouteCase>
{
};

TEST_P(FetchProxyRoutes, AreShownAsLibcurlTakesThem)
{
    const RouteCase& c = GetParam();
    const FetchProxyInUse use =
        fetchProxyInUse(c.configured, "--fetch-proxy", [&](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        });
    EXPECT_EQ(use.https, c.https);
    EXPECT_EQ(use.http, c.http);
    EXPECT_EQ(use.noProxy, c.noProxy);
    const ProxyRoute* secure = use.forUrl("HTTPS://list.example.test/x.txt");
    EXPECT_EQ(secure ? std::optional<ProxyRoute>(*secure) : std::nullopt, c.https)
        << "chosen by the URL's scheme, in any case";
}

const std::map<std::string, std::string> Everything = {{"https_proxy", "http://10.0.0.1:3128"},
                                                       {"http_proxy", "http://10.0.0.2:3128"},
                                                       {"all_proxy", "socks5://10.0.0.3:1080"},
                                                       {"no_proxy", "intranet.example.test"}};

const RouteCase RouteCases[] = {
    {"NothingSet", "", {}, std::nullopt, std::nullopt, ""},
    {"OptionOverTheEnvironmentAndNoProxy", "http://user:secret@proxy.example.test:8080", Everything,
     ProxyRoute{"http://proxy.example.test:8080", "--fetch-proxy"},
     ProxyRoute{"http://proxy.example.test:8080", "--fetch-proxy"}, ""},
    {"EachSchemeItsOwnVariable", "", Everything, ProxyRoute{"http://10.0.0.1:3128", "https_proxy"},
     ProxyRoute{"http://10.0.0.2:3128", "http_proxy"}, "intranet.example.test"},
    // libcurl never reads HTTP_PROXY in capitals; all_proxy stands in for what is not set.
    {"CapitalHttpProxyIsNotRead",
     "",
     {{"HTTP_PROXY", "http://10.0.0.9:3128"},
      {"HTTPS_PROXY", "http://10.0.0.1:3128"},
      {"ALL_PROXY", "socks5h://10.0.0.3"}},
     ProxyRoute{"http://10.0.0.1:3128", "HTTPS_PROXY"},
     ProxyRoute{"socks5h://10.0.0.3:1080", "ALL_PROXY"},
     ""},
    {"NoSchemeNoPortAndCredentials",
     "",
     {{"https_proxy", "me:pa%40ss@[2001:db8::1]"}, {"http_proxy", "https://me:pw@10.0.0.2"}},
     ProxyRoute{"http://[2001:db8::1]:1080", "https_proxy"},
     ProxyRoute{"https://10.0.0.2:443", "http_proxy"},
     ""},
    {"EmptyVariableIsUnset",
     "",
     {{"https_proxy", ""}, {"all_proxy", "http://10.0.0.3:8080/"}},
     ProxyRoute{"http://10.0.0.3:8080", "all_proxy"},
     ProxyRoute{"http://10.0.0.3:8080", "all_proxy"},
     ""},
};

INSTANTIATE_TEST_SUITE_P(Table, FetchProxyRoutes, ::testing::ValuesIn(RouteCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessivar::service
