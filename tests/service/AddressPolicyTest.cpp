// Which addresses the service may contact.

#include "AddressPolicy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <ostream>
#include <string>

namespace tessivar::service {
namespace {

// Both tables use this row type, but address is handed over as text in the first test and parsed
// into a socket address in the second. The name also becomes the test's suffix, so it must be
// unique within its table and hold no punctuation.
struct ContactCase
{
    const char* name;
    const char* address;
    std::uint16_t port;
    bool publicOnly;  // the answer without allowPrivate
    bool withPrivate; // the answer with it
};

void PrintTo(const ContactCase& c, std::ostream* out)
{
    *out << c.name;
}

class MayContact : public ::testing::TestWithParam<ContactCase>
{
};

// Asks twice per row, since the flag may lift a refusal for a private address or port 0 but not
// for text that is no IPv4 address.
TEST_P(MayContact, RefusesEverythingButThePublicInternet)
{
    const ContactCase& c = GetParam();
    EXPECT_EQ(mayContact(c.address, c.port, false), c.publicOnly);
    EXPECT_EQ(mayContact(c.address, c.port, true), c.withPrivate);
}

const ContactCase ContactCases[] = {
    {"Public", "8.8.8.8", 3128, true, true},
    {"PublicNextToPrivate", "172.32.0.1", 80, true, true},
    {"PublicBelowCgnat", "100.63.255.255", 80, true, true},
    {"PortZero", "8.8.8.8", 0, false, true},
    {"Unspecified", "0.0.0.0", 80, false, true},
    {"ThisNetwork", "0.1.2.3", 80, false, true},
    {"Loopback", "127.0.0.1", 80, false, true},
    {"LoopbackElsewhere", "127.200.3.4", 80, false, true},
    {"Private10", "10.1.2.3", 80, false, true},
    {"Private172", "172.31.255.255", 80, false, true},
    {"Private192", "192.168.1.1", 80, false, true},
    {"Cgnat", "100.127.0.1", 80, false, true},
    {"LinkLocal", "169.254.169.254", 80, false, true},
    {"Documentation1", "192.0.2.10", 80, false, true},
    {"Documentation2", "198.51.100.10", 80, false, true},
    {"Documentation3", "203.0.113.10", 80, false, true},
    {"Benchmarking", "198.19.0.1", 80, false, true},
    {"Multicast", "239.1.1.1", 80, false, true},
    {"Reserved", "240.0.0.1", 80, false, true},
    {"Broadcast", "255.255.255.255", 80, false, true},
    {"NotAnAddress", "example.org", 80, false, false},
    {"IPv6", "::1", 80, false, false},
};

INSTANTIATE_TEST_SUITE_P(Table, MayContact, ::testing::ValuesIn(ContactCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Resolved addresses, as a fetch's connect sees them: both families.

class MayContactResolved : public ::testing::TestWithParam<ContactCase>
{
};

TEST_P(MayContactResolved, JudgesBothFamiliesAndTheIpv4InsideIpv6)
{
    const ContactCase& c = GetParam();
    // Large and aligned enough for either family; the three pointers below are views of this one
    // zeroed block.
    sockaddr_storage storage{};
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // inet_pton returns 1 only when the text fits the family, so "::1" fails here and takes the
    // IPv6 branch. The family is set to match, as it tells mayContact how to read the block.
    if (inet_pton(AF_INET, c.address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(c.port);
    } else {
        // A mistyped row stops here instead of being judged as a half-filled address.
        ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1) << c.address;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(c.port);
    }
    EXPECT_EQ(mayContact(address, false), c.publicOnly);
    EXPECT_EQ(mayContact(address, true), c.withPrivate);
}

const ContactCase ResolvedCases[] = {
    {"PublicIpv4", "8.8.8.8", 443, true, true},
    {"LoopbackIpv4", "127.0.0.3", 80, false, true},
    {"PortZeroIpv4", "8.8.8.8", 0, false, true},
    {"GlobalUnicast", "2a00:1450:4001:80b::200e", 443, true, true},
    {"PortZeroIpv6", "2a00:1450:4001:80b::200e", 0, false, true},
    {"Loopback", "::1", 80, false, true},
    {"Unspecified", "::", 80, false, true},
    {"LinkLocal", "fe80::1", 80, false, true},
    {"UniqueLocal", "fd12:3456::1", 80, false, true},
    {"Multicast", "ff02::1", 80, false, true},
    {"Documentation", "2001:db8::1", 80, false, true},
    {"Teredo", "2001:0:4136:e378:8000:63bf:3fff:fdd2", 80, false, true},
    {"MappedPublic", "::ffff:8.8.8.8", 80, true, true},
    {"MappedLoopback", "::ffff:127.0.0.3", 80, false, true},
    {"MappedPrivate", "::ffff:10.1.2.3", 80, false, true},
    {"SixToFourPublic", "2002:808:808::1", 80, true, true},
    {"SixToFourLoopback", "2002:7f00:3::1", 80, false, true},
    {"SixToFourLinkLocal", "2002:a9fe:a9fe::1", 80, false, true},
};

INSTANTIATE_TEST_SUITE_P(Table, MayContactResolved, ::testing::ValuesIn(ResolvedCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessivar::service
