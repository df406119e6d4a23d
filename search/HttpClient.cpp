/*
 * Carries out one GET over a connection that is kept for the next call. Get parses the address,
 * builds the request and opens a connection unless the kept one still fits; exchange then sends
 * through an ExchangeSource, from which the ResponseReader pulls the heads and the body. Cookies
 * from the heads go into the store that buildRequest reads on the next call. A private exception,
 * NoAnswerOnKeptConnection, travels from the source back to Get and leads to a single resend.
 * Other failures reach the caller as errors, with the buffer cut back to its earlier size.
 */
#include "HttpClient.h"

#include "AsciiText.h"
#include "CookieStore.h"
#include "Errors.h"
#include "HttpAddress.h"
#include "HttpConnection.h"
#include "ResponseReader.h"
#include "SocketErrors.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace tessivar {

namespace {

using Clock = Connection::Clock;

// The request went out on a kept connection and not one byte came back: the service had
// dropped the connection, and the request is sent once more on a new one.
struct NoAnswerOnKeptConnection
{
};

// One exchange's side of the connection: every wait bounded by the piece wait and by the
// exchange's deadline, failures turned into the project's errors. On a kept connection, a
// failure before the first byte of the answer means the service had dropped the connection.
class ExchangeSource final : public ByteSource
{
public:
    ExchangeSource(Connection& connection, bool reused, Clock::time_point exchangeDeadline,
                   std::chrono::milliseconds pieceTimeout)
        : m_connection(connection), m_reused(reused), m_exchangeDeadline(exchangeDeadline),
          m_pieceTimeout(pieceTimeout)
    {
    }

    void setPieceTimeout(std::chrono::milliseconds timeout) { m_pieceTimeout = timeout; }

    // On a kept connection any write failure, a timeout included, counts as a dropped connection
    // and leads to the resend.
    void send(std::string_view request)
    {
        const auto result = m_connection.write(request, waitDeadline());
        if (result.status == Connection::Status::Ok)
            return;
        if (m_reused)
            throw NoAnswerOnKeptConnection{};
        if (result.status == Connection::Status::TimedOut)
            throw EIdSocketError(wsa::TimedOut);
        throw EIdSocketError(result.socketError);
    }

    std::size_t readSome(char* data, std::size_t size) override
    {
        const auto result = m_connection.readSome(data, size, waitDeadline());
        switch (result.status) {
        case Connection::Status::Ok:
            m_received += result.bytes;
            return result.bytes;
        case Connection::Status::EndOfStream:
            // Once a byte has arrived, the end of the stream is passed on as 0 and the reader
            // decides whether the answer was complete.
            if (m_reused && m_received == 0)
                throw NoAnswerOnKeptConnection{};
            return 0;
        case Connection::Status::TimedOut:
            // A timeout is never turned into a resend, not even on a kept connection before the
            // first byte.
            throw EIdReadTimeout();
        case Connection::Status::Failed:
            break;
        }
        if (m_reused && m_received == 0)
            throw NoAnswerOnKeptConnection{};
        throw EIdSocketError(result.socketError);
    }

private:
    Clock::time_point waitDeadline() const
    {
        // The earlier limit wins: with a piece wait of 30 s and 10 s left of the exchange, the
        // wait ends after 10 s.
        return std::min(Clock::now() + m_pieceTimeout, m_exchangeDeadline);
    }

    Connection& m_connection;
    bool m_reused;
    Clock::time_point m_exchangeDeadline;
    std::chrono::milliseconds m_pieceTimeout;
    // Counts over the whole exchange; zero means that no part of an answer was seen, so a resend
    // cannot mix two answers.
    std::size_t m_received = 0;
};

} // namespace

struct HttpClient::Impl
{
    Timeouts timeouts;
    std::unique_ptr<Connection> connection;
    CookieStore cookies;

    // host is the lower-case lookup name and serves only to pick cookies; the Host header keeps
    // the spelling of the address.
    std::string buildRequest(const HttpAddress& address, const std::string& host)
    {
        std::string request;
        request.reserve(256 + address.target.size());
        request += "GET ";
        request += address.target;
        request += " HTTP/1.1\r\nContent-Type: text/html\r\nHost: ";
        request += address.hostHeader;
        request +=
            "\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
        const std::string cookieLine =
            cookies.cookieHeader(host, address.target, CookieStore::Clock::now());
        if (!cookieLine.empty()) {
            request += "Cookie: ";
            request += cookieLine;
            request += "\r\n";
        }
        request += "\r\n";
        return request;
    }

    // Every head counts, interim ones included: a service may set its cookies on any of them.
    void storeCookies(const ResponseHead& head, const HttpAddress& address, const std::string& host)
    {
        const auto now = CookieStore::Clock::now();
        for (const auto& [name, value] : head.headers) {
            if (iequals(name, "Set-Cookie"))
                cookies.setCookie(value, host, address.target, now);
            else if (iequals(name, "Set-Cookie2"))
                cookies.setCookie2(value, host, address.target, now);
        }
    }

    // Needs an open connection. Returns only for a 2xx answer without a Location; otherwise it
    // throws, and it closes the connection itself when that cannot carry another exchange.
    void exchange(const HttpAddress& address, const std::string& host, const std::string& request,
                  bool reused, Clock::time_point deadline, BodyBuffer& buffer)
    {
        ExchangeSource source(*connection, reused, deadline, timeouts.read);
        source.send(request);
        ResponseReader reader(source);

        ResponseHead head;
        do {
            head = reader.readHead();
            storeCookies(head, address, host);
        } while (isInterim(head.status));

        const std::string* location = head.find("Location");
        // A 2xx answer that names a Location is reported as a failure too, since redirects are not
        // followed here.
        const bool redirected = location != nullptr && !location->empty();
        const bool success = head.status >= 200 && head.status <= 299 && !redirected;
        // After 101 the connection no longer speaks HTTP.
        const bool closeAfter = head.says("Connection", "close") ||
                                head.says("Proxy-Connection", "close") || head.status == 101;

        // The body of a failed answer is read off so that the connection can serve the next Get,
        // with a shorter wait for each piece.
        if (!success) {
            bool readToEnd = true;
            source.setPieceTimeout(timeouts.errorBodyRead);
            try {
                readToEnd = reader.skipBody(head);
            } catch (const EIdReadTimeout&) {
                // This must come before the SearchError handler, which would otherwise swallow the
                // timeout; Get then closes the connection.
                throw;
            } catch (const SearchError&) {
                // The status line tells the user more than a fault in the error page.
                readToEnd = false;
            }
            // Bytes left on the connection would be taken for the start of the next answer.
            if (!readToEnd || closeAfter || reader.streamEnded() || reader.hasUnreadBytes())
                connection->close();
            throw EIdHTTPProtocolException(head.status, head.statusLine);
        }

        reader.readBody(head, buffer);
        if (closeAfter || reader.streamEnded() || reader.hasUnreadBytes())
            connection->close();
    }
};

HttpClient::HttpClient() : HttpClient(Timeouts{}) {}

HttpClient::HttpClient(Timeouts timeouts) : HttpClient(timeouts, std::make_unique<HttpConnection>())
{
}

// The connection must not be null: Get and abort use it without a check.
HttpClient::HttpClient(Timeouts timeouts, std::unique_ptr<Connection> connection)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->timeouts = timeouts;
    m_impl->connection = std::move(connection);
}

HttpClient::~HttpClient() = default;

void HttpClient::abort()
{
    // The connection pointer is set only in the constructor, so reading it here does not race with
    // a running Get.
    m_impl->connection->interrupt();
}

void HttpClient::Get(const std::string& address, BodyBuffer& buffer)
{
    // Parsing comes before the connection is touched, so a bad address leaves a kept connection
    // open.
    const HttpAddress parsed = HttpAddress::parse(address);
    const std::string host = lower(parsed.lookupHost);
    const std::string request = m_impl->buildRequest(parsed, host);
    Connection& connection = *m_impl->connection;
    const std::size_t originalSize = buffer.size();

    // Lower-casing the host lets two spellings of one name share a connection, as leadsTo compares
    // exactly.
    bool reused = connection.leadsTo(host, parsed.port) && !connection.idleConnectionIsDead();
    try {
        if (!reused)
            connection.open(host, parsed.port, Clock::now() + m_impl->timeouts.connect);
        // The clock starts after connecting. A resend keeps the same deadline, so the time lost on
        // the first attempt and on reconnecting counts against it.
        const auto deadline = Clock::now() + m_impl->timeouts.exchange;
        try {
            m_impl->exchange(parsed, host, request, reused, deadline, buffer);
        } catch (const NoAnswerOnKeptConnection&) {
            buffer.truncate(originalSize);
            connection.open(host, parsed.port, Clock::now() + m_impl->timeouts.connect);
            // Passing false for reused makes a second failure an ordinary error, which limits the
            // resends to one.
            m_impl->exchange(parsed, host, request, false, deadline, buffer);
        }
    } catch (const EIdHTTPProtocolException&) {
        // The exchange has already decided whether the connection can stay open, and no body bytes
        // went into the buffer.
        throw;
    } catch (...) {
        // After any other failure the position within the answer is unknown, so the connection
        // cannot be used again.
        connection.close();
        buffer.truncate(originalSize);
        throw;
    }
}

} // namespace tessivar
