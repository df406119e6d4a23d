// Which addresses the service may contact.

#include "AddressPolicy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace tessivar::service {
namespace {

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

} // namespace
} // namespace tessivar::service
