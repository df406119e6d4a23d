// The service's candidate reader, two ways. The first byte chooses:
// - bit 0 clear: the rest is a page read as fetched. Whatever it yields must be canonical and
//   distinct; a cap keeps a part of the whole reading; and the label changes only the types,
//   never which addresses and ports are found.
// - bit 0 set: the rest describes records (address, port, shape, protocol, decoration), each
//   written into a page as a table row, a JSON object, a script's literal or an ADDRESS:PORT
//   line, with blanks and tags about it. The reader must yield exactly the records' candidates.
// Bits 1 to 3 choose the label: none, http, https, socks4, socks5.

#include "CandidateScan.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using tessivar::service::AllProxyTypes;
using tessivar::service::Candidate;
using tessivar::service::extractCandidates;
using tessivar::service::ProxyType;

[[noreturn]] void fail(const char* what, const Candidate* c = nullptr)
{
    if (c)
        std::fprintf(stderr, "reader: %s (%s:%u type %u)\n", what, c->address.c_str(),
                     static_cast<unsigned>(c->port), static_cast<unsigned>(c->type));
    else
        std::fprintf(stderr, "reader: %s\n", what);
    std::abort();
}

std::optional<ProxyType> labelFrom(std::uint8_t first)
{
    const unsigned index = (first >> 1) & 7;
    if (index == 0 || index > 4)
        return std::nullopt;
    return AllProxyTypes[index - 1];
}

std::set<std::pair<std::string, std::uint16_t>> endpoints(const std::vector<Candidate>& found)
{
    std::set<std::pair<std::string, std::uint16_t>> all;
    for (const Candidate& c : found)
        all.emplace(c.address, c.port);
    return all;
}

void checkPage(std::string_view page, std::optional<ProxyType> label)
{
    const std::vector<Candidate> found = extractCandidates(page, label);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Candidate& c = found[i];
        in_addr parsed{};
        char again[INET_ADDRSTRLEN] = "";
        if (inet_pton(AF_INET, c.address.c_str(), &parsed) != 1 ||
            !inet_ntop(AF_INET, &parsed, again, sizeof again) || c.address != again)
            fail("address not in canonical form", &c);
        if (c.port == 0)
            fail("port 0", &c);
    }
    std::vector<Candidate> sorted = found;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        fail("a candidate found twice");
    if (found.empty())
        return;

    // A cap keeps that many of the whole reading's candidates.
    const std::size_t cap = found.size() / 2 + 1;
    const std::vector<Candidate> capped = extractCandidates(page, label, cap);
    if (capped.size() != cap)
        fail("a cap kept another number of candidates");
    for (const Candidate& c : capped)
        if (!std::binary_search(sorted.begin(), sorted.end(), c))
            fail("a cap kept a candidate the whole reading has not", &c);

    // Another label, the same addresses and ports.
    const std::optional<ProxyType> other =
        label ? std::nullopt : std::optional<ProxyType>(ProxyType::Socks4);
    if (endpoints(extractCandidates(page, other)) != endpoints(found))
        fail("the label changed which addresses and ports were found");
}

// Reads the records' bytes from the front of the data.
class Bytes
{
public:
    Bytes(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool has(std::size_t n) const { return m_size - m_at >= n; }
    std::uint8_t next() { return m_data[m_at++]; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

std::string withCase(std::string_view word, std::uint8_t bits)
{
    std::string out(word);
    for (std::size_t i = 0; i < out.size(); ++i)
        if ((bits >> (i % 8)) & 1)
            out[i] = static_cast<char>(out[i] >= 'a' && out[i] <= 'z' ? out[i] - 32 : out[i]);
    return out;
}

void checkRecords(const std::uint8_t* data, std::size_t size, std::optional<ProxyType> label)
{
    static constexpr std::string_view Protocols[] = {"http", "https", "socks4", "socks5"};
    static constexpr std::string_view Blanks[] = {"", " ", "\n", "\t\t", "\r\n  ", "&nbsp;"};
    static constexpr std::string_view AddressKeys[] = {"ip", "host", "addr", "IP"};
    Bytes bytes(data, size);
    std::string page = "<html><body>\n";
    std::set<std::tuple<std::uint32_t, std::uint16_t, ProxyType>> expected;
    while (bytes.has(9)) {
        std::uint32_t address = 0;
        for (int i = 0; i < 4; ++i)
            address = (address << 8) | bytes.next();
        const auto port = static_cast<std::uint16_t>(bytes.next() << 8 | bytes.next());
        const std::uint8_t shape = bytes.next();
        const std::uint8_t protocol = bytes.next();
        const std::uint8_t decoration = bytes.next();

        in_addr raw{htonl(address)};
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &raw, text, sizeof text);
        const std::string a = text, p = std::to_string(port);
        // Protocol 1..4 names one; anything else names none.
        const unsigned named = protocol % 6;
        const std::string proto =
            named >= 1 && named <= 4 ? withCase(Protocols[named - 1], protocol >> 3) : "";
        const std::string_view blank = Blanks[decoration % 6];
        const std::string_view blank2 = Blanks[(decoration >> 3) % 6];
        const bool flip = decoration & 0x40;
        const bool quotedPort = decoration & 0x80;

        switch (shape % 4) {
        case 0: { // a table row, the protocol in a cell after or before the pair
            const std::string pair = "<td class=\"c\">" + std::string(blank) + "<b>" + a + "</b>" +
                                     std::string(blank2) + "</td>\n<td>" + std::string(blank2) + p +
                                     "</td>";
            const std::string protoCell = "<td>" + (proto.empty() ? "高匿" : proto) + "</td>";
            page += "<table><tr>" + (flip ? protoCell + pair : pair + protoCell) +
                    "<td>中国</td></tr></table>\n";
            break;
        }
        case 1: { // a JSON object, its fields in either order
            const std::string ip =
                "\"" + std::string(AddressKeys[decoration % 4]) + "\": \"" + a + "\"";
            const std::string po = "\"port\":" + (quotedPort ? "\"" + p + "\"" : p);
            std::string fields = flip ? po + ", " + ip : ip + ", " + po;
            fields += ", \"geo\": {\"country\": \"CN\", \"port\": 1}";
            if (!proto.empty())
                fields += ", \"type\": \"" + proto + "\"";
            page += "[{" + fields + ", \"anonymity\": \"透明\"}]\n";
            break;
        }
        case 2: { // a script's literal with bare keys
            const std::string ip = "ip:'" + a + "'";
            const std::string po = std::string("port: ") + (quotedPort ? "'" + p + "'" : p);
            // A script has no entities.
            const std::string gap(Blanks[decoration % 5]);
            std::string fields = flip ? po + "," + gap + ip : ip + "," + gap + po;
            if (!proto.empty())
                fields += ", protocols: ['" + proto + "']";
            page += "<script>var list = [{" + fields + "}];</script>\n";
            break;
        }
        case 3: // ADDRESS:PORT, with the protocol as its scheme
            page += "<p>" + (proto.empty() ? "" : proto + "://") + a + ":" + p + "</p>\n";
            break;
        }
        if (port == 0)
            continue;
        if (named >= 1 && named <= 4)
            expected.emplace(address, port, AllProxyTypes[named - 1]);
        else if (label)
            expected.emplace(address, port, *label);
        else
            for (ProxyType type : AllProxyTypes)
                expected.emplace(address, port, type);
    }
    page += "</body></html>\n";

    std::vector<Candidate> want;
    for (const auto& [address, port, type] : expected) {
        in_addr raw{htonl(address)};
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &raw, text, sizeof text);
        want.push_back(Candidate{text, port, type});
    }
    std::sort(want.begin(), want.end());
    std::vector<Candidate> found = extractCandidates(page, label);
    std::sort(found.begin(), found.end());
    if (found != want) {
        std::fprintf(stderr, "page:\n%s\n%zu candidates expected, %zu found\n", page.c_str(),
                     want.size(), found.size());
        for (const Candidate& c : want)
            if (!std::binary_search(found.begin(), found.end(), c))
                fail("a record's candidate was not found", &c);
        for (const Candidate& c : found)
            if (!std::binary_search(want.begin(), want.end(), c))
                fail("a candidate no record holds was found", &c);
        fail("mismatch");
    }
    checkPage(page, label);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::optional<ProxyType> label = labelFrom(data[0]);
    if (data[0] & 1)
        checkRecords(data + 1, size - 1, label);
    else
        checkPage(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), label);
    return 0;
}
