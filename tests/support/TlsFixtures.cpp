/*
 * Creates short-lived certificates with the openssl program and runs a small HTTPS server that can
 * present them. TestCertificates has to be built first, because FakeTlsTarget loads the
 * certificate and key files in its constructor. The server then accepts on its own thread, with
 * one coroutine per connection that completes the handshake and answers requests until the client
 * leaves. Its counters are atomics, so tests can read them while it runs.
 */
#include "TlsFixtures.h"

#include "ChildProcess.h"

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tessivar::test {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

namespace fs = std::filesystem;

// Runs one openssl command and turns a non-zero exit status into an exception carrying its error
// output. The first argument is the subcommand, which the message names, so args must not be
// empty.
void openssl(const std::vector<std::string>& args, const fs::path& dir)
{
    const ProgramResult result =
        runProgram("/usr/bin/openssl", args, dir / "openssl-logs", std::chrono::seconds(60));
    if (result.exitStatus != 0)
        throw std::runtime_error("openssl " + args.front() + " failed: " + result.err);
}

// A P-256 key and a certificate for `address`, signed by the CA, or by itself without one.
void makeCertificate(const fs::path& dir, const std::string& name, const std::string& address,
                     const fs::path* caCertificate, const fs::path* caKey)
{
    const fs::path key = dir / (name + ".key");
    const fs::path certificate = dir / (name + ".pem");
    const fs::path extensions = dir / (name + ".ext");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // openssl reads it.
    std::ofstream(extensions) << "subjectAltName=IP:" << address
                              << "\nbasicConstraints=critical,CA:FALSE\n"
                                 "extendedKeyUsage=serverAuth\n";
    openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key.string()}, dir);
    if (!caCertificate) {
        // This branch does not read the extensions file, so the address is passed with -addext.
        openssl({"req", "-x509", "-new", "-key", key.string(), "-out", certificate.string(),
                 "-days", "2", "-subj", "/CN=" + address, "-addext",
                 "subjectAltName=IP:" + address},
                dir);
        return;
    }
    const fs::path request = dir / (name + ".csr");
    openssl(
        {"req", "-new", "-key", key.string(), "-out", request.string(), "-subj", "/CN=" + address},
        dir);
    // The request holds only a key and a subject; the address and server usage enter the
    // certificate through -extfile.
    openssl({"x509", "-req", "-in", request.string(), "-CA", caCertificate->string(), "-CAkey",
             caKey->string(), "-CAcreateserial", "-out", certificate.string(), "-days", "2",
             "-extfile", extensions.string()},
            dir);
}

} // namespace

TestCertificates::TestCertificates(const fs::path& dir, const std::string& targetAddress)
{
    fs::create_directories(dir);
    const fs::path caKey = dir / "ca.key";
    caFile = dir / "ca.pem";
    // The CA comes first because two of the three certificates below are signed with its key.
    openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", caKey.string()}, dir);
    openssl({"req", "-x509", "-new", "-key", caKey.string(), "-out", caFile.string(), "-days", "2",
             "-subj", "/CN=Tessivar test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign"},
            dir);
    makeCertificate(dir, "target", targetAddress, &caFile, &caKey);
    // Carries the right address but is signed by itself, so it fails a check against caFile.
    makeCertificate(dir, "untrusted", targetAddress, nullptr, nullptr);
    makeCertificate(dir, "wrong-name", "127.0.0.99", &caFile, &caKey);
    targetCertificate = dir / "target.pem";
    targetKey = dir / "target.key";
    untrustedCertificate = dir / "untrusted.pem";
    untrustedKey = dir / "untrusted.key";
    wrongNameCertificate = dir / "wrong-name.pem";
    wrongNameKey = dir / "wrong-name.key";
}

struct FakeTlsTarget::Impl
{
    asio::io_context io{1};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    // Written by the server thread and read by tests without a lock, hence atomic, like the two
    // counters below.
    std::atomic<int> requests{0};
    std::atomic<int> handshakes{0};
    std::atomic<int> resumed{0};
};

namespace {

awaitable<void> tlsSession(FakeTlsTarget::Impl& target, tcp::socket socket)
{
    try {
        // Has to be read before the socket is moved into the stream.
        const std::string caller = socket.remote_endpoint().address().to_string();
        asio::ssl::stream<tcp::socket> stream(std::move(socket), target.tls);
        // Throws when the handshake fails, so the counters below cover completed handshakes only.
        // A resumed one raises both, which makes handshakes minus resumed the number of full ones.
        co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
        target.handshakes.fetch_add(1, std::memory_order_relaxed);
        if (SSL_session_reused(stream.native_handle()))
            target.resumed.fetch_add(1, std::memory_order_relaxed);
        std::string buffer;
        // Keeps the connection open for further requests; the read throws when the client closes,
        // and that ends the loop.
        for (;;) {
            const std::size_t n = co_await asio::async_read_until(
                stream, asio::dynamic_buffer(buffer, 16384), "\r\n\r\n", use_awaitable);
            // Removes only the head just read, so bytes of a following request stay in the buffer
            // for the next round.
            buffer.erase(0, n);
            target.requests.fetch_add(1, std::memory_order_relaxed);
            const std::string body = caller + "\n";
            const std::string response =
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
            co_await asio::async_write(stream, asio::buffer(response), use_awaitable);
        }
    } catch (const std::exception&) {
        // The end of the connection, or a handshake the client refused.
    }
}

awaitable<void> tlsAccept(FakeTlsTarget::Impl& target)
{
    for (;;) {
        asio::error_code ec;
        tcp::socket socket =
            co_await target.acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted) {
            co_return;
        }
        if (!ec) {
            // Runs the handshake outside the accept loop, so a client that stalls in it does not
            // block others.
            asio::co_spawn(target.io, tlsSession(target, std::move(socket)), asio::detached);
        }
    }
}

} // namespace

FakeTlsTarget::FakeTlsTarget(const std::string& address, const fs::path& certificate,
                             const fs::path& key)
    : m_impl(std::make_shared<Impl>())
{
    // Both files are loaded before the thread exists, so a missing or unreadable one throws from
    // the constructor with nothing to join.
    m_impl->tls.use_certificate_chain_file(certificate.string());
    m_impl->tls.use_private_key_file(key.string(), asio::ssl::context::pem);
    m_impl->acceptor.open(tcp::v4());
    // Has to come between open and bind, since it affects how the address is bound.
    m_impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_impl->acceptor.bind(tcp::endpoint(asio::ip::make_address_v4(address), 0));
    m_impl->acceptor.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(m_impl->io, tlsAccept(*m_impl), asio::detached);
    m_thread = std::thread([impl = m_impl] { impl->io.run(); });
}

FakeTlsTarget::~FakeTlsTarget()
{
    // Ends run() with connections still open, so the join does not depend on clients hanging up.
    m_impl->io.stop();
    m_thread.join();
}

std::string FakeTlsTarget::url() const
{
    // Asks the acceptor for its address because the port was bound as 0 and chosen by the system.
    const tcp::endpoint local = m_impl->acceptor.local_endpoint();
    return "https://" + local.address().to_string() + ":" + std::to_string(local.port()) + "/";
}

int FakeTlsTarget::requests() const
{
    return m_impl->requests.load();
}

int FakeTlsTarget::handshakes() const
{
    return m_impl->handshakes.load();
}

int FakeTlsTarget::resumedHandshakes() const
{
    return m_impl->resumed.load();
}

} // namespace tessivar::test
