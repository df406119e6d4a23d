#include "SourceList.h"

#include "CandidateScan.h"
#include "ServiceLimits.h"
#include "SourceCatalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::service {
namespace {

// Candidates written compactly: "127.1.2.3:80/http".
std::vector<std::string> describe(const std::vector<Candidate>& candidates)
{
    std::vector<std::string> out;
    for (const Candidate& c : candidates)
        out.push_back(c.address + ":" + std::to_string(c.port) + "/" +
                      std::string(proxyTypeName(c.type)));
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> everyType(const std::string& hostPort)
{
    return {hostPort + "/http", hostPort + "/https", hostPort + "/socks4", hostPort + "/socks5"};
}

struct ExtractCase
{
    const char* name;
    std::string text;
    std::optional<ProxyType> label;
    std::vector<std::string> expected;
};

void PrintTo(const ExtractCase& c, std::ostream* out)
{
    *out << c.name;
}

class ExtractCandidates : public ::testing::TestWithParam<ExtractCase>
{
};

TEST_P(ExtractCandidates, FindsExactlyTheValidOnes)
{
    const ExtractCase& c = GetParam();
    std::vector<std::string> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(describe(extractCandidates(c.text, c.label)), expected);
}

const ExtractCase ExtractCases[] = {
    {"PlainLinesWithLabel",
     "127.1.2.3:8080\n127.5.6.7:3128\r\n",
     ProxyType::Http,
     {"127.1.2.3:8080/http", "127.5.6.7:3128/http"}},
    {"NoLabelNoPrefixTriesEveryType", "9.8.7.6:1080", std::nullopt, everyType("9.8.7.6:1080")},
    {"PrefixGivesTheTypeAndBeatsTheLabel",
     "socks5://1.1.1.1:1080\nSOCKS4://2.2.2.2:1080\nhttps://3.3.3.3:443\nhttp://4.4.4.4:80\n",
     ProxyType::Http,
     {"1.1.1.1:1080/socks5", "2.2.2.2:1080/socks4", "3.3.3.3:443/https", "4.4.4.4:80/http"}},
    {"Socks4aAndSocks5hMapToTheirFamilies",
     "socks4a://1.1.1.1:1\nsocks5h://2.2.2.2:2",
     std::nullopt,
     {"1.1.1.1:1/socks4", "2.2.2.2:2/socks5"}},
    {"UnknownSchemeIsNoProxy",
     "ftp://1.1.1.1:21 see also 2.2.2.2:80",
     ProxyType::Socks5,
     {"2.2.2.2:80/socks5"}},
    {"HtmlAndJunkAround",
     "<tr><td>🇩🇪 127.1.2.3:8080</td><td>DE elite</td></tr>\n# updated 2026-01-01 12:00:00\n"
     "ip=127.5.6.7:3128;latency=200ms",
     ProxyType::Http,
     {"127.1.2.3:8080/http", "127.5.6.7:3128/http"}},
    {"OctetOutOfRange",
     "256.1.1.1:80 1.1.1.300:80 1.1.1.1:80",
     ProxyType::Http,
     {"1.1.1.1:80/http"}},
    {"LeadingZeroOctet",
     "01.2.3.4:80 1.2.3.04:80 0.0.0.0:80 10.0.0.1:80",
     ProxyType::Http,
     {"0.0.0.0:80/http", "10.0.0.1:80/http"}},
    {"PortBounds",
     "1.1.1.1:0 1.1.1.2:65536 1.1.1.3:123456 1.1.1.4:65535 1.1.1.5:1",
     ProxyType::Http,
     {"1.1.1.4:65535/http", "1.1.1.5:1/http"}},
    {"NotPartOfALongerDottedRun",
     "1.2.3.4.5:80 9.1.2.3.4:80 1.2.3:80 1.2.3.4 :80",
     ProxyType::Http,
     {}},
    {"IPv6Ignored", "[2001:db8::1]:8080 ::ffff:1.2.3.4:80", ProxyType::Http, {"1.2.3.4:80/http"}},
    {"DuplicatesOnAddressPortAndType",
     "1.2.3.4:80\n1.2.3.4:80\nhttp://1.2.3.4:80\nsocks5://1.2.3.4:80\n1.2.3.4:81",
     ProxyType::Http,
     {"1.2.3.4:80/http", "1.2.3.4:80/socks5", "1.2.3.4:81/http"}},
    {"DuplicatesWithoutLabel", "1.2.3.4:80 1.2.3.4:80 socks4://1.2.3.4:80", std::nullopt,
     everyType("1.2.3.4:80")},
    {"AddressAtTheVeryEndWithoutNewline",
     "x 1.2.3.4:80",
     ProxyType::ConnectTunnel,
     {"1.2.3.4:80/https"}},
    {"Empty", "", std::nullopt, {}},
};

INSTANTIATE_TEST_SUITE_P(Table, ExtractCandidates, ::testing::ValuesIn(ExtractCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExtractCandidatesLarge, AMegabyteListKeepsEveryDistinctEntryInCanonicalForm)
{
    std::string text;
    for (int i = 0; i < 65536; ++i)
        text += std::to_string(i / 256) + ".0." + std::to_string(i % 256) +
                ".9:" + std::to_string(1000 + i % 7) + "\n";
    text += text; // every entry twice
    const std::vector<Candidate> found = extractCandidates(text, ProxyType::Socks5);
    ASSERT_EQ(found.size(), 65536u);
    EXPECT_EQ(found.front(), (Candidate{"0.0.0.9", 1000, ProxyType::Socks5}));
    EXPECT_EQ(found.back(), (Candidate{"255.0.255.9", 1001, ProxyType::Socks5}));
}

TEST(ExtractCandidatesCap, KeepsTheFirstDistinctOnesAndReadsNoFurther)
{
    // Unlabelled entries count once per type; a repeat does not count again.
    const std::string text = "127.0.0.1:1\n127.0.0.1:1\n127.0.0.2:2 socks5://127.0.0.3:3\n"
                             "127.0.0.4:4\n127.0.0.5:5\n";
    std::vector<std::string> expected = everyType("127.0.0.1:1");
    expected.push_back("127.0.0.2:2/http");
    expected.push_back("127.0.0.2:2/https");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(describe(extractCandidates(text, std::nullopt, 6)), expected);
    EXPECT_EQ(extractCandidates(text, std::nullopt, 9).size(), 9u);
    EXPECT_EQ(extractCandidates(text, std::nullopt).size(), 17u);
}

// ---- Pages that keep the address and the port in separate fields

struct FieldsCase
{
    const char* name;
    std::string page;
    std::optional<ProxyType> label;
    std::vector<std::string> expected;
};

void PrintTo(const FieldsCase& c, std::ostream* out)
{
    *out << c.name;
}

class ExtractFromFields : public ::testing::TestWithParam<FieldsCase>
{
};

TEST_P(ExtractFromFields, FindsExactlyTheValidOnes)
{
    const FieldsCase& c = GetParam();
    std::vector<std::string> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(describe(extractCandidates(c.page, c.label)), expected);
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

const FieldsCase FieldsCases[] = {
    {"TableWithBlanksTagsAndEntitiesInCells",
     "<table class=\"layui-table\"><thead><tr><th>IP地址</th><th>端口</th><th>地理位置</th>"
     "</tr></thead>\n<tbody>\n<tr>\n\t<td>\n\t\t127.0.1.1\t\t</td>\n\t<td>\n\t\t8089\t\t</td>\n"
     "\t<td>\n\t\t广东省深圳市 电信\t\t</td>\n</tr>\n"
     "<TR><TD><a href=\"/ip/127.0.1.2\">127.0.1.2</a></TD>"
     "<TD><span class='port'>&nbsp;3128 </span></TD><TD>北京</TD></TR>\n</tbody></table>",
     std::nullopt, joined({everyType("127.0.1.1:8089"), everyType("127.0.1.2:3128")})},
    {"TableRowsNameTheProtocolNeverTheAnonymity",
     "<table><tr><th>IP</th><th>PORT</th><th>匿名度</th><th>类型</th></tr>\n"
     "<tr><td>127.0.2.1</td><td>8080</td><td>高匿代理IP</td><td>HTTP</td><td>安徽 电信</td></tr>\n"
     "<tr><td>127.0.2.2</td><td>443</td><td>透明</td><td>HTTPS</td></tr>\n"
     "<tr><td>127.0.2.3</td><td>1080</td><td>匿名</td><td>http, Socks5</td></tr>\n"
     "<tr><td>127.0.2.4</td><td>8000</td><td>高匿</td><td>未知</td></tr></table>",
     ProxyType::Socks4,
     {"127.0.2.1:8080/http", "127.0.2.2:443/https", "127.0.2.3:1080/http", "127.0.2.3:1080/socks5",
      "127.0.2.4:8000/socks4"}},
    {"CellsSplitAcrossLines",
     "<tr><th>\n127.0.3.1\n</th>\n<td\n class=\"port\">\n80\n</td></tr>\n"
     "<tr><td>127.0.\n3.2</td><td>80</td></tr>\n<tr><td>127.0.3.3</td><td>8\n0</td></tr>",
     ProxyType::Http,
     {"127.0.3.1:80/http"}},
    {"PortOnlyInTheNextCellOfTheSameRow",
     "<tr><td>127.0.4.1</td><td></td><td>80</td></tr>"
     "<tr><td>127.0.4.2</td></tr><tr><td>81</td></tr>"
     "<tr><td>82</td><td>127.0.4.3</td></tr>"
     "<td>127.0.4.4</td><td>83</td>",
     ProxyType::Http,
     {"127.0.4.4:83/http"}},
    {"HostileRows",
     "<tr><td>127.0.5.1</td><td>65536</td></tr><tr><td>127.0.5.2</td><td>0</td></tr>"
     "<tr><td>127.0.5.256</td><td>80</td></tr><tr><td>127.0.05.3</td><td>80</td></tr>"
     "<tr><td>127.0.5.4</td><td>123456</td></tr><tr><td>127.0.5.5 x</td><td>80</td></tr>"
     "<!-- <tr><td>127.0.5.6</td><td>80</td></tr> -->"
     "<script>var row = '<tr><td>127.0.5.7</td><td>80</td></tr>';</script>"
     "<tr><td>127.0.5.8:8118</td><td>HTTPS</td></tr>",
     ProxyType::Http,
     // A cell with ADDRESS:PORT is read as any text is, and the row's protocol does not apply.
     {"127.0.5.8:8118/http"}},
    {"ScriptEmbeddedArray",
     "<html><head><title>免费代理</title></head><body><table id=\"list\"><tbody></tbody></table>\n"
     "<script type=\"text/javascript\">\n"
     "    const fpsList = [{\"ip\": \"127.0.6.1\", \"last_check_time\": \"2026-12-16 20:50:02\", "
     "\"port\": \"16237\", \"speed\": 2, \"location\": \"江西省 抚州市 电信\"}, "
     "{\"ip\": \"127.0.6.2\", \"port\": 8888, \"location\": \"北京市 联通\"}];\n"
     "    for (var i = 0; i < fpsList.length; i++) { html += '<tr><td>' + fpsList[i].ip; }\n"
     "</script></body></html>",
     ProxyType::Http,
     {"127.0.6.1:16237/http", "127.0.6.2:8888/http"}},
    {"JsonFieldsInEitherOrder",
     "{\"code\":0,\"data\":[{\"port\":\"3128\",\"host\":\"127.0.7.1\",\"type\":\"HTTPS\","
     "\"anonymity\":\"高匿\"},\n{\"addr\":\"127.0.7.2\",\"port\":1080,\"protocol\":\"socks5\"},\n"
     "{\"ip\":\"127.0.7.3:8080\",\"addr\":\"广东省 电信\",\"proxy_type\":\"1\"},\n"
     "{\"IP\" : \"127.0.7.4\" , \"Port\" : 81 , \"geo\":{\"country\":\"CN\"}, "
     "\"note\":\"a \\\"quoted\\\" } brace\"}]}",
     ProxyType::Http,
     {"127.0.7.1:3128/https", "127.0.7.2:1080/socks5", "127.0.7.3:8080/http", "127.0.7.4:81/http"}},
    {"ScriptLiteralWithBareKeysAndSingleQuotes",
     "<script>var list = [{ip: '127.0.8.1', port: 8080, protocols: ['http', 'https']},\n"
     "{ port:81,ip:'127.0.8.2' }];</script>",
     ProxyType::Socks5,
     {"127.0.8.1:8080/http", "127.0.8.1:8080/https", "127.0.8.2:81/socks5"}},
    {"HostileObjects",
     "[{\"ip\":\"127.0.9.256\",\"port\":80},{\"ip\":\"127.0.9.1\",\"port\":65536},"
     "{\"ip\":\"127.0.9.2\",\"port\":\"80a\"},{\"ip\":\"127.0.9.3\"},{\"port\":80},"
     "{\"ip\":\"127.0.9.4\",\"port\":0},{\"ip\":\"127.0.9.5\",\"port\":8080.5},"
     "{\"ip\":\"127.0.9.6\",\"extra\":{\"port\":84}},{\"ip\":\"127.0.9.7 \",\"port\":85},"
     "{\"host\":\"proxy.example\",\"port\":86},{\"ip\":\"127.0.9.8\",\"port\":87",
     ProxyType::Http,
     {}},
};

INSTANTIATE_TEST_SUITE_P(Table, ExtractFromFields, ::testing::ValuesIn(FieldsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Pages of the largest size a source may have, built to make a careless reader search again from
// every byte or keep what it has seen: each must still find the row at its end, and no more.
TEST(ExtractFromFieldsHostile, LargestPagesOfNestedAndUnendedMarkup)
{
    const std::string row = "<tr><td>127.0.10.1</td><td>80</td></tr>";
    const std::pair<const char*, std::string> fillers[] = {
        {"nested tags", "<div><span class=\"x\"><td><b>"},
        {"'<' without '>'", "<a "},
        {"cells never ended", "<td>127.0.10.2"},
        {"open braces", "{\"ip\":\"127.0.10.3\",\"port\":81,\"x\":"},
        {"unended strings", "{\"a\\\"\\\""},
        {"comment never ended", "<!--"},
    };
    for (const auto& [name, filler] : fillers) {
        // A page with markup: its text's strings end at a tag.
        std::string page = "<p>";
        page.reserve(limits::MaxSourceBytes);
        while (page.size() + filler.size() + row.size() <= limits::MaxSourceBytes)
            page += filler;
        page += row;
        const std::vector<std::string> found = describe(extractCandidates(page, ProxyType::Http));
        const std::vector<std::string> expected =
            std::string_view(name) == "comment never ended"
                ? std::vector<std::string>{}
                : std::vector<std::string>{"127.0.10.1:80/http"};
        EXPECT_EQ(found, expected) << name;
    }
}

// ---- Sources files

struct SourcesCase
{
    const char* name;
    std::string text;
    std::vector<SourceSpec> expected; // ignored when error is set
    const char* error = nullptr;      // a part of the message
};

void PrintTo(const SourcesCase& c, std::ostream* out)
{
    *out << c.name;
}

class ParseSources : public ::testing::TestWithParam<SourcesCase>
{
};

TEST_P(ParseSources, ReadsOrNamesTheLine)
{
    const SourcesCase& c = GetParam();
    if (!c.error) {
        EXPECT_EQ(parseSources(c.text), c.expected);
        return;
    }
    try {
        parseSources(c.text);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
}

const SourcesCase SourcesCases[] = {
    {"UrlsWithAndWithoutLabels",
     "http://127.0.0.1:1/a.txt\nhttps://127.0.0.1:2/b.txt socks5\n\thttp://127.0.0.1:3/c  HTTPS  "
     "\r\n",
     {{"http://127.0.0.1:1/a.txt", std::nullopt},
      {"https://127.0.0.1:2/b.txt", ProxyType::Socks5},
      {"http://127.0.0.1:3/c", ProxyType::ConnectTunnel}}},
    {"CommentsAndBlankLines",
     "\xEF\xBB\xBF# my sources\n\n   \nhttp://127.0.0.1/x socks4 # the old "
     "ones\n#http://127.0.0.1/y\n",
     {{"http://127.0.0.1/x", ProxyType::Socks4}}},
    {"AlternativesThenLabel",
     "http://127.0.0.1:1/a https://127.0.0.2/a\thttp://127.0.0.3:3/a?x=1 socks4\n"
     "http://127.0.0.1:2/b http://127.0.0.2:2/b\n",
     {{"http://127.0.0.1:1/a",
       ProxyType::Socks4,
       {"https://127.0.0.2/a", "http://127.0.0.3:3/a?x=1"}},
      {"http://127.0.0.1:2/b", std::nullopt, {"http://127.0.0.2:2/b"}}}},
    {"Empty", "", {}},
    {"NotHttp",
     "http://127.0.0.1/a\nftp://127.0.0.1/b\n",
     {},
     "第 2 行：不是 http:// 或 https:// 地址（ftp://127.0.0.1/b）"},
    {"NoHost", "http:///path", {}, "第 1 行"},
    {"UnknownLabel",
     "\n\nhttp://127.0.0.1/a socks6",
     {},
     "第 3 行：不认识的类型 socks6（只能是 http、https、socks4 或 socks5）"},
    {"ExtraWords", "http://127.0.0.1/a http extra", {}, "第 1 行：类型之后还有多余的内容（extra）"},
    {"AddressAfterTheType", "http://127.0.0.1/a http http://127.0.0.2/a", {}, "第 1 行"},
    {"AlternativeNotHttp",
     "http://127.0.0.1/a ftp://127.0.0.1/b",
     {},
     "不是 http:// 或 https:// 地址"},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseSources, ::testing::ValuesIn(SourcesCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::string hostOf(const std::string& url)
{
    const std::size_t start = url.find("://") + 3;
    return url.substr(start, url.find_first_of(":/?", start) - start);
}

TEST(DefaultSources, SpanSeveralHostsWithCdnMirrorsAndAreDocumented)
{
    std::ifstream in(TESSIVAR_README);
    const std::string readme{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(readme.empty());
    std::set<std::string> hosts;
    std::size_t offGitHub = 0;
    for (const SourceSpec& s : defaultSources()) {
        const std::string raw = "https://raw.githubusercontent.com/";
        if (s.url.starts_with(raw)) {
            // OWNER/REPO/BRANCH/PATH becomes OWNER/REPO@BRANCH/PATH on both CDN names.
            std::string rest = s.url.substr(raw.size());
            const std::size_t branch = rest.find('/', rest.find('/') + 1);
            rest[branch] = '@';
            EXPECT_EQ(s.alternatives,
                      (std::vector<std::string>{"https://cdn.jsdelivr.net/gh/" + rest,
                                                "https://fastly.jsdelivr.net/gh/" + rest}));
        } else {
            ++offGitHub;
        }
        const std::vector<std::string> urls = s.urls();
        for (const std::string& url : urls) {
            // Plain HTTP only as a later place of the same page over HTTPS.
            const bool secureFirst =
                url.starts_with("http://") &&
                std::find(urls.begin(), urls.end(), "https://" + url.substr(7)) <
                    std::find(urls.begin(), urls.end(), url);
            EXPECT_TRUE(url.starts_with("https://") || secureFirst) << url;
            EXPECT_NE(readme.find(url), std::string::npos) << "the README does not name " << url;
            hosts.insert(hostOf(url));
        }
    }
    EXPECT_GE(offGitHub, 2u);
    // jsDelivr's two names are one host for this purpose.
    hosts.erase("fastly.jsdelivr.net");
    EXPECT_GE(hosts.size(), 4u);
}

TEST(ProxyTypeNames, RoundTrip)
{
    for (ProxyType type : AllProxyTypes)
        EXPECT_EQ(parseProxyType(proxyTypeName(type)), type);
    for (Anonymity level : {Anonymity::Transparent, Anonymity::Anonymous, Anonymity::Elite})
        EXPECT_EQ(parseAnonymity(anonymityName(level)), level);
    EXPECT_FALSE(parseProxyType("HTTP"));
    EXPECT_FALSE(parseAnonymity("high"));
}

} // namespace
} // namespace tessivar::service
