#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

// TLS for the loopback world: certificates made at test time with the openssl program, and an
// HTTPS target that answers the caller's address, as the services the checker asks through a
// CONNECT tunnel do.
namespace tessivar::test {

// A test CA and the certificates signed with it, written into `dir` by the openssl program.
// Every certificate names its host by IP address, so nothing is looked up.
struct TestCertificates
{
    // Throws std::runtime_error with openssl's words when a step fails.
    TestCertificates(const std::filesystem::path& dir, const std::string& targetAddress);

    std::filesystem::path caFile;            // the CA, to trust
    std::filesystem::path targetCertificate; // for targetAddress, signed by the CA
    std::filesystem::path targetKey;
    std::filesystem::path untrustedCertificate; // for targetAddress, signed by itself
    std::filesystem::path untrustedKey;
    std::filesystem::path wrongNameCertificate; // for another address, signed by the CA
    std::filesystem::path wrongNameKey;
};

// Answers every HTTPS GET with the caller's address alone (keep-alive allowed), with the given
// certificate. Listens on `address` (in 127.0.0.0/8) on a port the system picks.
class FakeTlsTarget
{
public:
    FakeTlsTarget(const std::string& address, const std::filesystem::path& certificate,
                  const std::filesystem::path& key);
    ~FakeTlsTarget();
    FakeTlsTarget(const FakeTlsTarget&) = delete;
    FakeTlsTarget& operator=(const FakeTlsTarget&) = delete;

    // "https://<address>:<port>/"
    std::string url() const;
    int requests() const;
    // Handshakes completed, and how many of them resumed an earlier session.
    int handshakes() const;
    int resumedHandshakes() const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
    std::thread m_thread;
};

} // namespace tessivar::test
