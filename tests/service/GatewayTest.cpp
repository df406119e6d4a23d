/*
 * Runs a real gateway on loopback between a client (curl or a raw socket) and fake proxies, behind
 * which an echo server reports the address each connection came from. GatewayTest::start builds
 * the proxies, hands them to the gateway as verified exits and collects the failures it reports.
 * Most tests then compare the address the destination saw with the proxy expected, and use the
 * proxies' accept counts to show who was never contacted. Table-driven suites vary client
 * protocol, stickiness and the way a proxy goes bad; the last tests call the request-parsing
 * functions directly, without sockets.
 */
#include "Gateway.h"

#include "CurlGet.h"
#include "GatewayRequest.h"
#include "ProxyWorld.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

using namespace tessivar::service;
using namespace tessivar::test;
using namespace std::chrono_literals;

namespace {

// A blocking client socket for the bytes curl cannot send: a tunnel's half-close, a TLS record.
// Every read gives up after a few seconds, so a gateway that hangs fails the test.
class RawClient
{
public:
    // Does not throw when the connection fails: the outcome is kept for connected(), which a test
    // can assert on.
    explicit RawClient(unsigned short port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_connected; }
    void send(std::string_view bytes)
    {
        // send may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
        // closed peer into an error return instead of a SIGPIPE that would end the test program.
        // An error stops quietly; the test notices by what it reads back.
        while (!bytes.empty()) {
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Closes the sending direction only. The peer sees the end of the stream while answers can
    // still be read here.
    void endSending() { ::shutdown(m_fd, SHUT_WR); }
    // Reads until `size` bytes came, the end, or a silence of the timeout.
    std::string read(std::size_t size)
    {
        std::string bytes;
        char chunk[65536];
        while (bytes.size() < size) {
            // Never asks for more than is still missing, so bytes past `size` stay in the socket
            // for the next read.
            const ssize_t n = ::recv(m_fd, chunk, std::min(sizeof chunk, size - bytes.size()), 0);
            if (n <= 0)
                break;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        return bytes;
    }
    // npos is the largest size_t, so the size is never reached and only the end, an error or the
    // timeout stops the loop.
    std::string readToEnd() { return read(std::string::npos); }
    // An HTTP answer head, up to the empty line.
    std::string readHead()
    {
        std::string head;
        // Reads one byte at a time so that nothing after the empty line is consumed: those bytes
        // already belong to the tunnel. On a timeout or an early end it returns the partial head,
        // which then fails the comparison in the test.
        while (!head.ends_with("\r\n\r\n")) {
            const std::string byte = read(1);
            if (byte.empty())
                break;
            head += byte;
        }
        return head;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// The shape of a TLS ClientHello record as far as the gateway looks at it: a handshake record
// of the length its header states.
std::string clientHello()
{
    std::string body(300, 'h');
    body[0] = 0x01; // ClientHello
    // The last two header bytes give the body's length, high byte first: 300 is 0x012C, so 0x01
    // and then 0x2C.
    std::string record{0x16, 0x03, 0x01, static_cast<char>(body.size() >> 8),
                       static_cast<char>(body.size() & 0xFF)};
    return record + body;
}

// kind is how the fake really behaves, type is what the gateway is told about it. They are set
// apart because one fake can serve several ways: ForwardingAndConnect is listed here as a
// ConnectTunnel.
struct Proxy
{
    std::string country;
    FakeProxyKind kind;
    ProxyType type; // as verified
    std::chrono::milliseconds time{100};
};

// The loopback world the gateway meets: fake proxies each on an address of their own, a
// destination that says which of them it saw, and the gateway itself on a port the system picks.
class GatewayTest : public ::testing::Test
{
protected:
    // Starts the gateway in front of `proxies` (the n-th at 127.0.1.(n+1)), with short budgets.
    void start(const std::vector<Proxy>& proxies, GatewaySettings settings = {})
    {
        auto exits = std::make_shared<GatewayExits>();
        for (std::size_t i = 0; i < proxies.size(); ++i) {
            const std::string address = "127.0.1." + std::to_string(i + 1);
            FakeProxyOptions options;
            options.kind = proxies[i].kind;
            m_world.add(address, options);
            // The index in `proxies` fixes the address, so tests name a proxy by its position,
            // whatever its country: index 1 is 127.0.1.2.
            exits->countries[proxies[i].country].push_back(
                {address, m_world.port(i), proxies[i].type, proxies[i].time});
        }
        // Each country's list is handed over fastest first. The sort is stable, so proxies with
        // equal times keep the order the test gave them.
        for (auto& [country, list] : exits->countries)
            std::stable_sort(list.begin(), list.end(),
                             [](const auto& a, const auto& b) { return a.time < b.time; });
        // Port 0 lets the system pick a free one; port() reads it back later. A test that fills in
        // ports itself can tie one to a country through the third field.
        if (settings.ports.empty())
            settings.ports.push_back({"127.0.0.1", 0, {}});
        // The echo server is on loopback, which the gateway refuses as a destination by default.
        settings.allowPrivateAddresses = true;
        settings.connectBudget = 500ms;
        settings.handshakeTimeout = 2s;
        settings.idleTimeout = 5s;
        // Called from the gateway's thread, hence the lock here and in reported(). It replaces a
        // callback the test may have put in its settings.
        settings.failed = [this](const GatewayFailure& failure) {
            std::lock_guard lock(m_mutex);
            m_reported.push_back(failure.proxy.address);
        };
        m_gateway = std::make_unique<Gateway>(std::move(settings));
        m_gateway->setExits(exits);
    }

    unsigned short port(std::size_t which = 0) const
    {
        // `which` follows the order of settings.ports. The number is what comes after the last
        // colon of the listening address.
        const std::string address = m_gateway->addresses().at(which);
        return static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
    }
    std::string proxyUrl(const std::string& scheme, const std::string& user,
                         std::size_t which = 0) const
    {
        return scheme + "://" + user + "127.0.0.1:" + std::to_string(port(which));
    }
    std::string proxyAddress(std::size_t proxy) const { return m_world.address(proxy); }
    std::vector<std::string> reported() const
    {
        std::lock_guard lock(m_mutex);
        return m_reported;
    }

    // Opens a CONNECT tunnel by hand to the echo server's raw port; returns the answer's head.
    std::string openTunnel(RawClient& client, const std::string& user = "DE:")
    {
        const std::string target = m_echo.address() + ":" + std::to_string(m_echo.rawPort());
        std::string credentials;
        // An empty user sends no Proxy-Authorization header at all.
        if (!user.empty()) {
            // "DE:" in Base64.
            static const char* table =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            std::string out;
            // Base64 by hand. bits is the number of bits not yet written, less six, so zero or
            // more means a whole character is ready. For "DE:" it goes from -6 to 2, 4 and 6 as
            // the bytes come in, and the four characters REU6 come out, leaving it at -6 again.
            // Old high bits shift out of the unsigned value without harm.
            unsigned value = 0;
            int bits = -6;
            for (const unsigned char c : user) {
                value = (value << 8) | c;
                bits += 8;
                while (bits >= 0) {
                    out += table[(value >> bits) & 0x3F];
                    bits -= 6;
                }
            }
            // Left-over bits are filled up with zeros on the right to make one more character.
            // After a single byte, bits is -4: two bits remain, and the padding below adds two '='
            // signs.
            if (bits > -6)
                out += table[((value << 8) >> (bits + 8)) & 0x3F];
            while (out.size() % 4)
                out += '=';
            credentials = "Proxy-Authorization: Basic " + out + "\r\n";
        }
        client.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + credentials +
                    "\r\n");
        return client.readHead();
    }

    EchoServer m_echo{"127.0.0.1"};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_reported;
    ProxyWorld m_world{2};
    std::unique_ptr<Gateway> m_gateway; // last: stopped before what its thread reports to
};

// --- Carrying: each way in, through each kind of proxy ---

struct CarryCase
{
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in its table.
    const char* name;
    FakeProxyKind kind;
    ProxyType type;
    const char* scheme; // of the client's proxy URL
    bool tunnel;        // CONNECT from an http:// client
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const CarryCase& c, std::ostream* os)
{
    *os << c.name;
}

class Carrying : public GatewayTest, public ::testing::WithParamInterface<CarryCase>
{
};

TEST_P(Carrying, LeavesThroughTheVerifiedProxyOfTheCountry)
{
    const CarryCase& c = GetParam();
    // The French proxy could carry these requests as well, so its zero accepts below show that the
    // country decided. The user name is in lower case on purpose: the match does not depend on
    // case.
    start({{"FR", FakeProxyKind::ForwardingAndConnect, ProxyType::ConnectTunnel},
           {"DE", c.kind, c.type}});
    CurlGetOptions options;
    // SOCKS4 has a user id but no password field, so its URL carries the name alone.
    options.proxy =
        proxyUrl(c.scheme, std::string(c.scheme).starts_with("socks4") ? "de@" : "de:x@");
    options.tunnel = c.tunnel;
    options.timeout = 10s;
    const Fetched fetched = curlGet(m_echo.url("/"), options);
    ASSERT_EQ(fetched.result, CURLE_OK) << curl_easy_strerror(fetched.result);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, proxyAddress(1) + "\n");
    EXPECT_EQ(m_world.accepts(0), 0);
}

// A plain HTTP request can leave through a forwarding proxy, a tunnel or SOCKS; CONNECT and SOCKS
// clients are paired only with proxies that can open a connection to the destination. With socks5h
// and socks4a, curl leaves resolving a host name to the proxy.
const CarryCase CarryCases[] = {
    {"HttpThroughForwardingProxy", FakeProxyKind::Forwarding, ProxyType::Http, "http", false},
    {"HttpThroughTunnel", FakeProxyKind::ConnectOnly, ProxyType::ConnectTunnel, "http", false},
    {"HttpThroughSocks5", FakeProxyKind::Socks5, ProxyType::Socks5, "http", false},
    {"ConnectThroughHttps", FakeProxyKind::ConnectOnly, ProxyType::ConnectTunnel, "http", true},
    {"ConnectThroughSocks4", FakeProxyKind::Socks4, ProxyType::Socks4, "http", true},
    {"Socks5WithNameThroughSocks5", FakeProxyKind::Socks5, ProxyType::Socks5, "socks5h", false},
    {"Socks5WithNameThroughHttps", FakeProxyKind::ConnectOnly, ProxyType::ConnectTunnel, "socks5h",
     false},
    {"Socks4aThroughSocks5", FakeProxyKind::Socks5, ProxyType::Socks5, "socks4a", false},
};
INSTANTIATE_TEST_SUITE_P(Table, Carrying, ::testing::ValuesIn(CarryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A CONNECT through a proxy that only forwards plain HTTP would fail: such a proxy never carries
// a tunnel, however fast.
TEST_F(GatewayTest, TunnelsNeverGoThroughPlainHttpProxies)
{
    // The forwarding proxy is 899 ms faster, so choosing by speed alone would pick it and fail.
    start({{"DE", FakeProxyKind::Forwarding, ProxyType::Http, 1ms},
           {"DE", FakeProxyKind::ConnectOnly, ProxyType::ConnectTunnel, 900ms}});
    CurlGetOptions options;
    options.proxy = proxyUrl("http", "DE:@");
    options.tunnel = true;
    const Fetched fetched = curlGet(m_echo.url("/"), options);
    ASSERT_EQ(fetched.result, CURLE_OK);
    EXPECT_EQ(fetched.body, proxyAddress(1) + "\n");
    EXPECT_EQ(m_world.accepts(0), 0);
}

// --- Choosing the country ---

TEST_F(GatewayTest, TheUserNameOrThePortChoosesTheCountry)
{
    GatewaySettings settings;
    // The second port is tied to FR and needs no user name, as the last two rows show.
    settings.ports = {{"127.0.0.1", 0, {}}, {"127.0.0.1", 0, "FR"}};
    start({{"DE", FakeProxyKind::ConnectOnly, ProxyType::ConnectTunnel},
           {"FR", FakeProxyKind::ConnectOnly, ProxyType::ConnectTunnel}},
          settings);
    struct Row
    {
        std::string proxy;
        std::string exit;
    };
    // The rows cover lower, upper and mixed case, the rotate suffix and the port's own country,
    // over both HTTP and SOCKS5.
    const Row rows[] = {{proxyUrl("http", "de:@"), proxyAddress(0)},
                        {proxyUrl("http", "FR:@"), proxyAddress(1)},
                        {proxyUrl("socks5h", "Fr-Rotate:x@"), proxyAddress(1)},
                        {proxyUrl("http", "", 1), proxyAddress(1)},
                        {proxyUrl("socks5h", "", 1), proxyAddress(1)}};
    for (const Row& row : rows) {
        CurlGetOptions options;
        options.proxy = row.proxy;
        options.tunnel = true;
        const Fetched fetched = curlGet(m_echo.url("/"), options);
        EXPECT_EQ(fetched.body, row.exit + "\n") << row.proxy;
    }
    // No user name: any country.
    CurlGetOptions any;
    // The first port has no country either, so both exits are right and the test accepts one or
    // the other.
    any.proxy = proxyUrl("http", "");
    any.tunnel = true;
    const std::string body = curlGet(m_echo.url("/"), any).body;
    EXPECT_TRUE(body == proxyAddress(0) + "\n" || body == proxyAddress(1) + "\n") << body;
}

TEST_F(GatewayTest, AnUnknownCountryIsRefusedWithAReason)
{
    start({{"DE", FakeProxyKind::ConnectOnly, ProxyType::ConnectTunnel}});
    CurlGetOptions options;
    options.proxy = proxyUrl("http", "XX:@");
    const Fetched plain = curlGet(m_echo.url("/"), options);
    // The country travels in the proxy user name, so a bad one is answered as a credentials
    // problem, 407, with the reason in the body.
    EXPECT_EQ(plain.status, 407);
    EXPECT_NE(plain.body.find("不认识的国家代码：XX"), std::string::npos) << plain.body;

    options.proxy = proxyUrl("socks5h", "XX:x@");
    // SOCKS has no place for a text, so only the failed transfer can be checked.
    EXPECT_NE(curlGet(m_echo.url("/"), options).result, CURLE_OK);
    EXPECT_EQ(m_world.totalAccepts(), 0);
}

// --- Stickiness and rotation ---

struct StickyCase
{
    const char* name;
    const char* user;
    // How long a host keeps its exit. Zero turns stickiness off, as the third row expects.
    std::chrono::minutes sticky;
    bool sameExit;
};

void PrintTo(const StickyCase& c, std::ostream* os)
{
    *os << c.name;
}

class Stickiness : public GatewayTest, public ::testing::WithParamInterface<StickyCase>
{
};

TEST_P(Stickiness, KeepsOrChangesTheExitForTheSameHost)
{
    GatewaySettings settings;
    settings.sticky = GetParam().sticky;
    start({{"DE", FakeProxyKind::ConnectOnly, ProxyType::ConnectTunnel},
           {"DE", FakeProxyKind::ConnectOnly, ProxyType::ConnectTunnel},
           {"DE", FakeProxyKind::ConnectOnly, ProxyType::ConnectTunnel}},
          settings);
    CurlGetOptions options;
    options.proxy = proxyUrl("http", GetParam().user);
    options.tunnel = true;
    // Collects the distinct exits of three requests to one host. All three proxies have the same
    // time, so speed favours none: one entry means the exit was kept, three mean that rotation
    // used each proxy once before repeating.
    std::set<std::string> exits;
    for (int i = 0; i < 3; ++i)
        exits.insert(curlGet(m_echo.url("/"), options).body);
    EXPECT_EQ(exits.size(), GetParam().sameExit ? 1u : 3u);
}

const StickyCase StickyCases[] = {
    {"SameHostSameExit", "DE:@", std::chrono::minutes(10), true},
    {"RotateSuffixChangesIt", "DE-rotate:@", std::chrono::minutes(10), false},
    {"ZeroMinutesChangesIt", "DE:@", std::chrono::minutes(0), false},
};
INSTANTIATE_TEST_SUITE_P(Table, Stickiness, ::testing::ValuesIn(StickyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Failover: the fastest proxy goes bad after its check; the client sees one success ---

struct FailoverCase
{
    const char* name;
    // What the faster proxy does once the gateway already holds it as verified.
    FakeProxyTurn turn;
    bool tlsClient; // the client speaks TLS first in the tunnel
};

void PrintTo(const FailoverCase& c, std::ostream* os)
{
    *os << c.name;
}

class Failover : public GatewayTest, public ::testing::WithParamInterface<FailoverCase>
{
};

TEST_P(Failover, OneSuccessForTheClient)
{
    start({{"DE", FakeProxyKind::ConnectOnly, ProxyType::ConnectTunnel, 10ms},
           {"DE", FakeProxyKind::ConnectOnly, ProxyType::ConnectTunnel, 20ms}},
          [] {
              GatewaySettings s;
              s.sticky = std::chrono::minutes(0); // rotation: each proxy gets its turn first
              return s;
          }());
    // Turned only after start, so the gateway still believes in it and must find out while a
    // client is waiting.
    m_world.turn(0, GetParam().turn);
    // Covers all four connections. Spending the 2 s handshake timeout on each of them would take 8
    // s, well past the 4 s allowed below.
    const auto began = std::chrono::steady_clock::now();
    for (int connection = 0; connection < 4; ++connection) {
        RawClient client(port());
        ASSERT_TRUE(client.connected());
        // The client must see one ordinary success head, with no trace of the proxy that failed.
        ASSERT_EQ(openTunnel(client), "HTTP/1.1 200 Connection established\r\n\r\n");
        const std::string sent = GetParam().tlsClient ? clientHello() : std::string("hello");
        client.send(sent);
        client.endSending();
        // The echo returns what it was sent and, after the client's end, adds the address it saw.
        // Comparing the whole text also catches bytes lost or sent twice when the gateway changed
        // proxies.
        EXPECT_EQ(client.readToEnd(), sent + "seen " + proxyAddress(1) + "\n") << connection;
    }
    // One budget at most was spent on the bad proxy: after that it rests.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
    // Exactly one report over four connections: with rotation the bad proxy would have come up
    // again had it not been set aside after its first failure.
    EXPECT_EQ(reported(), std::vector<std::string>{proxyAddress(0)});
    const GatewayStatus status = m_gateway->status();
    EXPECT_EQ(status.failovers, 1u);
}

const FailoverCase FailoverCases[] = {
    {"Refusing", FakeProxyTurn::Refusing, false},
    {"Stalling", FakeProxyTurn::Stalling, false},
    {"ForgingTheTunnelToATlsClient", FakeProxyTurn::ForgingTunnel, true},
};
INSTANTIATE_TEST_SUITE_P(Table, Failover, ::testing::ValuesIn(FailoverCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- When nothing can carry it: an answer at once, never a hang ---

TEST_F(GatewayTest, NoUsableProxyIsAnsweredAtOnce)
{
    // One plain HTTP proxy serves all four steps below; each step asks for something it cannot
    // give.
    start({{"DE", FakeProxyKind::Forwarding, ProxyType::Http}});
    CurlGetOptions options;
    options.proxy = proxyUrl("http", "FR:@");
    const Fetched none = curlGet(m_echo.url("/"), options);
    // FR is a known country without exits, so this is 503 and not the 407 of an unknown code.
    EXPECT_EQ(none.status, 503);
    EXPECT_NE(none.body.find("FR 目前没有验证可用的代理"), std::string::npos) << none.body;

    // A country with only plain-HTTP proxies carries no tunnel.
    options.proxy = proxyUrl("http", "DE:@");
    options.tunnel = true;
    const Fetched noTunnel = curlGet(m_echo.url("/"), options);
    // The 503 answers the CONNECT itself, not the request meant to go inside the tunnel, so it is
    // looked for in the headers.
    EXPECT_NE(noTunnel.headers.find("503"), std::string::npos) << noTunnel.headers;
    options.tunnel = false;
    options.proxy = proxyUrl("socks5h", "DE:x@");
    // A SOCKS client needs an open connection to the destination too, which a forwarding proxy
    // cannot give.
    EXPECT_NE(curlGet(m_echo.url("/"), options).result, CURLE_OK);

    // Now a suitable proxy exists but refuses. The status stays 503 while the text differs, so a
    // user can tell a missing proxy from a failing one.
    m_world.turn(0, FakeProxyTurn::Refusing);
    options.proxy = proxyUrl("http", "DE:@");
    const Fetched failing = curlGet(m_echo.url("/"), options);
    EXPECT_EQ(failing.status, 503);
    EXPECT_NE(failing.body.find("都连不上"), std::string::npos) << failing.body;
    // None of the four attempts reached the destination, not even by a direct connection.
    EXPECT_EQ(m_echo.accepts(), 0);
}

// --- Safety ---

TEST_F(GatewayTest, OffLoopbackItNeedsAPassword)
{
    GatewaySettings settings;
    // An address reserved for documentation, which the test machine is not expected to own.
    // Getting the password message rather than a bind error shows that the check comes before
    // listening.
    settings.ports = {{"192.0.2.1", 0, {}}};
    try {
        Gateway gateway(settings);
        FAIL() << "started without a password";
    } catch (const GatewayError& e) {
        EXPECT_NE(std::string(e.what()).find("--gateway-password-file"), std::string::npos);
    }
}

TEST_F(GatewayTest, APasswordIsRequiredOfEveryClient)
{
    GatewaySettings settings;
    settings.password = "a-long-enough-secret";
    start({{"DE", FakeProxyKind::ConnectOnly, ProxyType::ConnectTunnel}}, settings);
    CurlGetOptions options;
    // A wrong password, an empty one and no credentials at all must get the same answer.
    for (const std::string user : {"DE:wrong@", "DE:@", ""}) {
        options.proxy = proxyUrl("http", user);
        EXPECT_EQ(curlGet(m_echo.url("/"), options).status, 407) << user;
    }
    options.proxy = proxyUrl("socks5h", "DE:wrong@");
    EXPECT_NE(curlGet(m_echo.url("/"), options).result, CURLE_OK);
    // Counted before the good requests below, so it covers the refused ones alone: no proxy was
    // contacted for them.
    EXPECT_EQ(m_world.totalAccepts(), 0);

    options.proxy = proxyUrl("http", "DE:a-long-enough-secret@");
    EXPECT_EQ(curlGet(m_echo.url("/"), options).body, proxyAddress(0) + "\n");
    options.proxy = proxyUrl("socks5h", "DE:a-long-enough-secret@");
    EXPECT_EQ(curlGet(m_echo.url("/"), options).body, proxyAddress(0) + "\n");
}

TEST_F(GatewayTest, PrivateDestinationsAreRefusedUnlessAllowed)
{
    // Its purpose here is to set up the fake proxy, which the strict gateway is then given as its
    // exit.
    start({{"DE", FakeProxyKind::ForwardingAndConnect, ProxyType::ConnectTunnel}});
    // Started with private addresses allowed; a second gateway without.
    GatewaySettings strict;
    // allowPrivateAddresses is left alone, so the test also fixes its default: refused.
    strict.ports = {{"127.0.0.1", 0, {}}};
    Gateway gateway(strict);
    auto exits = std::make_shared<GatewayExits>();
    exits->countries["DE"].push_back(
        {proxyAddress(0), m_world.port(0), ProxyType::ConnectTunnel, 10ms});
    gateway.setExits(exits);
    const std::string address = gateway.addresses().front();
    const std::string url = "127.0.0.1:" + address.substr(address.rfind(':') + 1);

    CurlGetOptions options;
    options.proxy = "http://DE:@" + url;
    const Fetched plain = curlGet(m_echo.url("/"), options);
    // 403 sets a forbidden destination apart from bad credentials (407) and from having no exit
    // (503). The text names the option that lifts the rule.
    EXPECT_EQ(plain.status, 403);
    EXPECT_NE(plain.body.find("--allow-private-addresses"), std::string::npos) << plain.body;
    options.tunnel = true;
    EXPECT_NE(curlGet(m_echo.url("/"), options).status, 200);
    options.proxy = "socks5h://DE:x@" + url;
    options.tunnel = false;
    // A name instead of an address: localhost has to be refused as well, although the gateway is
    // sent no IP to look at.
    EXPECT_NE(
        curlGet("http://localhost:" + std::to_string(m_echo.httpPort()) + "/", options).result,
        CURLE_OK);
    // The exit was usable, so zero accepts show that the refusal came before any proxy was
    // dialled.
    EXPECT_EQ(m_world.totalAccepts(), 0);
}

// --- Exact relay ---

TEST_F(GatewayTest, EachWayEndsOnItsOwn)
{
    start({{"DE", FakeProxyKind::ConnectOnly, ProxyType::ConnectTunnel}});
    RawClient client(port());
    ASSERT_EQ(openTunnel(client), "HTTP/1.1 200 Connection established\r\n\r\n");
    client.send("first half");
    client.endSending();
    // The destination answers only after it saw the client's end, through the same tunnel.
    EXPECT_EQ(client.readToEnd(), "first halfseen " + proxyAddress(0) + "\n");
}

TEST_F(GatewayTest, ALargeDownloadArrivesByteForByte)
{
    start({{"DE", FakeProxyKind::ForwardingAndConnect, ProxyType::ConnectTunnel}});
    // 24 MiB, 25,165,824 bytes: far more than one read or one socket buffer holds, so the relay
    // has to cope with partial writes and a slower reader.
    const std::size_t size = std::size_t{24} << 20;
    const std::string expected = EchoServer::pattern(size);
    // Once as a forwarded request and once inside a CONNECT tunnel, since the gateway handles the
    // two differently.
    for (const bool tunnel : {false, true}) {
        CurlGetOptions options;
        options.proxy = proxyUrl("http", "DE:@");
        options.tunnel = tunnel;
        const Fetched fetched = curlGet(m_echo.url("/bytes/" + std::to_string(size)), options);
        ASSERT_EQ(fetched.result, CURLE_OK) << tunnel;
        // EXPECT_TRUE on purpose: EXPECT_EQ would print both 24 MiB strings on a mismatch. The
        // size alone tells a short body from a corrupted one.
        EXPECT_TRUE(fetched.body == expected) << "tunnel " << tunnel << ": " << fetched.body.size();
    }
    const GatewayStatus status = m_gateway->status();
    // A lower bound, which leaves room for response heads on top of the two bodies.
    EXPECT_GE(status.bytesToClients, 2 * size);
}

// --- The protocol's rules, without sockets ---

TEST(GatewayRequest, ReadsTheCountryFromTheUserName)
{
    using gateway::ExitChoice;
    // parseExitChoice returns a choice or a reason as text. std::get throws on the latter, so an
    // unexpected refusal fails the test.
    const auto choice = [](std::string_view user) {
        return std::get<ExitChoice>(gateway::parseExitChoice(user));
    };
    EXPECT_EQ(choice("de").country, "DE");
    EXPECT_FALSE(choice("DE").rotate);
    EXPECT_TRUE(choice("de-ROTATE").rotate);
    EXPECT_EQ(choice("de-rotate").country, "DE");
    // An empty name is valid and means any country; it is not an error like the names below.
    EXPECT_EQ(choice("").country, "");
    for (const char* bad : {"XX", "DEU", "D", "-rotate-rotate", "de rotate"})
        EXPECT_TRUE(std::holds_alternative<std::string>(gateway::parseExitChoice(bad))) << bad;
}

TEST(GatewayRequest, RefusesPrivateAndLocalDestinations)
{
    for (const char* host :
         {"127.0.0.1", "10.1.2.3", "192.168.0.1", "169.254.1.1", "224.0.0.1", "0.0.0.0", "::1",
          "fe80::1", "localhost", "LOCALHOST.", "a.localhost", "127.1", "2130706433"})
        EXPECT_TRUE(gateway::destinationRefusal(host, 80, false)) << host;
    for (const char* host : {"example.com", "93.184.216.34", "2606:2800:220:1::1"})
        EXPECT_FALSE(gateway::destinationRefusal(host, 80, false)) << host;
    // The permission lifts the address rule only: port 0 stays refused even for a public name.
    EXPECT_FALSE(gateway::destinationRefusal("127.0.0.1", 80, true));
    EXPECT_TRUE(gateway::destinationRefusal("example.com", 0, true));
}

TEST(GatewayRequest, PassesARequestOnWithoutTheHopsHeaders)
{
    const auto parsed = gateway::parseProxyRequest(
        "GET http://shop.test:8080/a?b HTTP/1.1\r\nHost: shop.test:8080\r\n"
        "Proxy-Authorization: Basic REU6c2VjcmV0\r\nProxy-Connection: keep-alive\r\n"
        "Accept: */*\r\n\r\n");
    const auto& request = std::get<gateway::ProxyRequest>(parsed);
    EXPECT_EQ(request.user, "DE");
    EXPECT_EQ(request.password, "secret");
    // With true the target stays absolute, the form a forwarding proxy needs; with false, below,
    // it is cut to the path, as the destination itself expects. Both drop the two Proxy- headers,
    // so the client's password goes no further, and both add Connection: close.
    EXPECT_EQ(gateway::requestHead(request, true),
              "GET http://shop.test:8080/a?b HTTP/1.1\r\nHost: shop.test:8080\r\n"
              "Accept: */*\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(gateway::requestHead(request, false),
              "GET /a?b HTTP/1.1\r\nHost: shop.test:8080\r\nAccept: */*\r\n"
              "Connection: close\r\n\r\n");
    // In turn: a target without a host, a CONNECT without a port, and an absolute https URL, which
    // a client has to request through CONNECT.
    for (const char* bad : {"GET / HTTP/1.1\r\n\r\n", "CONNECT shop.test HTTP/1.1\r\n\r\n",
                            "GET https://shop.test/ HTTP/1.1\r\n\r\n"})
        EXPECT_TRUE(std::holds_alternative<std::string>(gateway::parseProxyRequest(bad))) << bad;
}

} // namespace
