#include "HttpClient.h"

#include "CookieStore.h"
#include "Errors.h"
#include "HttpAddress.h"
#include "HttpConnection.h"
#include "SocketErrors.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <sys/mman.h>
#include <utility>
#include <vector>

namespace tessivar {

namespace {

using Clock = HttpConnection::Clock;

// Reads of the head take this much at a time; what follows the head stays for the body.
constexpr std::size_t HeadReadSize = 64 * 1024;
// The body goes straight into the caller's buffer in pieces up to this size.
constexpr std::size_t BodyReadSize = 256 * 1024;
// An error body is only read to its end, never kept; the scratch buffer is emptied past this.
constexpr std::size_t ScratchKeepBytes = 256 * 1024;

constexpr std::string_view Blanks = " \t";

// A list of tens of megabytes costs more in page faults than in copying: on a buffer that large,
// ask for huge pages (ignored where the system has none to give).
void adviseLargeBuffer(std::string& buffer)
{
    constexpr std::uintptr_t HugePage = 2 * 1024 * 1024;
    if (buffer.capacity() < 2 * HugePage)
        return;
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (begin + HugePage - 1) & ~(HugePage - 1);
    const std::uintptr_t last = (begin + buffer.capacity()) & ~(HugePage - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::string_view trim(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(Blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(Blanks) - first + 1);
}

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// Whether a comma-separated header value names token (any case, blanks ignored).
bool namesToken(std::string_view value, std::string_view token)
{
    while (true) {
        const std::size_t comma = value.find(',');
        if (iequals(trim(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            return false;
        value = value.substr(comma + 1);
    }
}

// The status code: the word after the status line's first blank, as a decimal number; -1 when
// there is none.
int statusCodeOf(std::string_view statusLine)
{
    const std::size_t blank = statusLine.find(' ');
    if (blank == std::string_view::npos)
        return -1;
    std::string_view word = statusLine.substr(blank + 1);
    word = word.substr(0, word.find(' '));
    int code = -1;
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), code);
    if (word.empty() || word.size() > 9 || ec != std::errc() || ptr != word.data() + word.size() ||
        word.front() == '-' || word.front() == '+')
        return -1;
    return code;
}

struct Head
{
    std::string statusLine;
    int status = -1;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name, or nothing.
    const std::string* find(std::string_view name) const
    {
        for (const auto& [key, value] : headers)
            if (iequals(key, name))
                return &value;
        return nullptr;
    }
    bool says(std::string_view name, std::string_view token) const
    {
        for (const auto& [key, value] : headers)
            if (iequals(key, name) && namesToken(value, token))
                return true;
        return false;
    }
};

// The request went out on a kept connection and not one byte came back: the service had
// dropped the connection, and the request is sent once more on a new one.
struct NoAnswerOnKeptConnection
{
};

[[noreturn]] void bodyTooLarge()
{
    throw EResponseTooLarge("The answer is too large: its body exceeds the limit of " +
                            std::to_string(limits::MaxBodyBytes / (1024 * 1024)) + " MiB.");
}

[[noreturn]] void headTooLarge()
{
    throw EResponseTooLarge("The answer is too large: its headers exceed the limit of " +
                            std::to_string(limits::MaxHeadBytes / (1024 * 1024)) + " MiB.");
}

[[noreturn]] void badChunk()
{
    throw EMalformedAnswer("The answer's chunked body is malformed.");
}

// One request and its answer on one connection: the reading side of the exchange, with the
// bytes read ahead of the current position kept in m_in.
class Exchange
{
public:
    Exchange(HttpConnection& connection, bool reused, Clock::time_point exchangeDeadline,
             std::chrono::milliseconds pieceTimeout)
        : m_connection(connection), m_reused(reused), m_exchangeDeadline(exchangeDeadline),
          m_pieceTimeout(pieceTimeout)
    {
    }

    void send(std::string_view request)
    {
        const auto result = m_connection.write(request, waitDeadline());
        if (result.status == HttpConnection::Status::Ok)
            return;
        if (m_reused)
            throw NoAnswerOnKeptConnection{};
        if (result.status == HttpConnection::Status::TimedOut)
            throw EIdSocketError(wsa::TimedOut);
        throw EIdSocketError(result.socketError);
    }

    void setPieceTimeout(std::chrono::milliseconds timeout) { m_pieceTimeout = timeout; }
    bool peerClosed() const { return m_peerClosed; }
    bool everythingConsumed() const { return m_begin == m_in.size(); }

    // One line of the head or of the chunked framing, without its line feed and a carriage
    // return before it. False when the stream ends first.
    bool readLine(std::string& line, bool countsAsHead)
    {
        std::size_t scanned = 0;
        while (true) {
            const char* start = m_in.data() + m_begin;
            const std::size_t available = m_in.size() - m_begin;
            const void* lf = std::memchr(start + scanned, '\n', available - scanned);
            if (lf != nullptr) {
                std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
                if (length > limits::MaxLineLength)
                    throw EIdReadLnMaxLineLengthExceeded();
                if (countsAsHead) {
                    m_headBytes += length + 1;
                    if (m_headBytes > limits::MaxHeadBytes)
                        headTooLarge();
                }
                m_begin += length + 1;
                if (length > 0 && start[length - 1] == '\r')
                    --length;
                line.assign(start, length);
                return true;
            }
            scanned = available;
            if (available > limits::MaxLineLength)
                throw EIdReadLnMaxLineLengthExceeded();
            if (!fill())
                return false;
        }
    }

    // Appends at most limit bytes of body to out: what was read ahead first, otherwise one read
    // straight into out. Returns 0 at the end of the stream.
    std::size_t readBody(std::string& out, std::size_t limit)
    {
        const std::size_t available = m_in.size() - m_begin;
        if (available > 0) {
            const std::size_t n = std::min(limit, available);
            out.append(m_in, m_begin, n);
            m_begin += n;
            return n;
        }
        const std::size_t want = std::min(limit, BodyReadSize);
        const std::size_t old = out.size();
        if (out.capacity() - old < want) {
            out.reserve(std::min(std::max(out.capacity() * 2, old + want),
                                 old + limits::MaxBodyBytes + BodyReadSize));
            adviseLargeBuffer(out);
        }
        out.resize(old + want);
        const std::size_t n = receive(out.data() + old, want);
        out.resize(old + n);
        return n;
    }

private:
    Clock::time_point waitDeadline() const
    {
        return std::min(Clock::now() + m_pieceTimeout, m_exchangeDeadline);
    }

    // Reads more of the answer after what is buffered; false at the end of the stream.
    bool fill()
    {
        if (m_begin > 0) {
            m_in.erase(0, m_begin);
            m_begin = 0;
        }
        const std::size_t old = m_in.size();
        m_in.resize(old + HeadReadSize);
        const std::size_t n = receive(m_in.data() + old, HeadReadSize);
        m_in.resize(old + n);
        return n > 0;
    }

    std::size_t receive(char* data, std::size_t size)
    {
        const auto result = m_connection.readSome(data, size, waitDeadline());
        switch (result.status) {
        case HttpConnection::Status::Ok:
            m_received += result.bytes;
            return result.bytes;
        case HttpConnection::Status::EndOfStream:
            if (m_reused && m_received == 0)
                throw NoAnswerOnKeptConnection{};
            m_peerClosed = true;
            return 0;
        case HttpConnection::Status::TimedOut:
            throw EIdReadTimeout();
        case HttpConnection::Status::Failed:
            break;
        }
        if (m_reused && m_received == 0)
            throw NoAnswerOnKeptConnection{};
        throw EIdSocketError(result.socketError);
    }

    HttpConnection& m_connection;
    bool m_reused;
    Clock::time_point m_exchangeDeadline;
    std::chrono::milliseconds m_pieceTimeout;
    std::string m_in;
    std::size_t m_begin = 0;
    std::size_t m_received = 0;
    std::size_t m_headBytes = 0;
    bool m_peerClosed = false;
};

// Where a body goes: the caller's buffer, or a scratch buffer that only counts.
struct BodySink
{
    std::string& out;
    bool keep;
    std::size_t total = 0;

    // Room left under the body bound, plus one byte to notice going past it.
    std::size_t room() const { return limits::MaxBodyBytes - total + 1; }
    void added(std::size_t n)
    {
        total += n;
        if (total > limits::MaxBodyBytes)
            bodyTooLarge();
        if (!keep && out.size() > ScratchKeepBytes)
            out.clear();
    }
};

// The Content-Length as a number; nothing when absent or not a number.
std::optional<unsigned long long> contentLengthOf(const Head& head)
{
    const std::string* value = head.find("Content-Length");
    if (value == nullptr)
        return std::nullopt;
    const std::string_view digits = trim(*value);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned long long length = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (ec != std::errc())
        return std::numeric_limits<unsigned long long>::max();
    return length;
}

// Decodes a chunked body into sink. The stream ending anywhere before the trailer's empty line
// ends the call.
void readChunked(Exchange& exchange, BodySink& sink)
{
    std::string line;
    while (true) {
        if (!exchange.readLine(line, false))
            throw EIdConnClosedGracefully();
        std::string_view sizeText = trim(std::string_view(line).substr(0, line.find(';')));
        if (sizeText.empty())
            badChunk();
        unsigned long long size = 0;
        for (char c : sizeText) {
            const int digit = std::isdigit(static_cast<unsigned char>(c))
                                  ? c - '0'
                                  : (std::isxdigit(static_cast<unsigned char>(c))
                                         ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                         : -1);
            if (digit < 0)
                badChunk();
            size = size * 16 + static_cast<unsigned>(digit);
            if (size > limits::MaxBodyBytes)
                bodyTooLarge();
        }
        if (size == 0)
            break;
        while (size > 0) {
            const std::size_t n = exchange.readBody(
                sink.out,
                static_cast<std::size_t>(std::min<unsigned long long>(size, sink.room())));
            if (n == 0)
                throw EIdConnClosedGracefully();
            size -= n;
            sink.added(n);
        }
        if (!exchange.readLine(line, false))
            throw EIdConnClosedGracefully();
        if (!line.empty())
            badChunk();
    }
    // The trailer, up to its empty line.
    do {
        if (!exchange.readLine(line, true))
            throw EIdConnClosedGracefully();
    } while (!line.empty());
}

// Reads the body of an answer by the message-length rules. True when it was read to its end
// (a fixed-length body cut short by the peer was not).
bool readBody(Exchange& exchange, const Head& head, BodySink& sink)
{
    if (head.says("Transfer-Encoding", "chunked")) {
        readChunked(exchange, sink);
        return true;
    }
    const auto contentLength = contentLengthOf(head);
    if (contentLength && *contentLength > 0) {
        if (*contentLength > limits::MaxBodyBytes)
            bodyTooLarge();
        auto remaining = static_cast<std::size_t>(*contentLength);
        if (sink.keep) {
            sink.out.reserve(sink.out.size() + remaining);
            adviseLargeBuffer(sink.out);
        }
        while (remaining > 0) {
            const std::size_t n = exchange.readBody(sink.out, remaining);
            if (n == 0)
                return false;
            remaining -= n;
            sink.added(n);
        }
        return true;
    }
    if (contentLength)
        return true;
    while (const std::size_t n = exchange.readBody(sink.out, sink.room()))
        sink.added(n);
    return true;
}

// Answers that carry no body whatever their headers say.
bool hasNoBody(int status)
{
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

} // namespace

struct HttpClient::Impl
{
    Timeouts timeouts;
    HttpConnection connection;
    // Created at the first answer, kept for the client's life.
    std::unique_ptr<CookieStore> cookies;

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
        if (cookies) {
            const std::string cookieLine =
                cookies->cookieHeader(host, address.target, CookieStore::Clock::now());
            if (!cookieLine.empty()) {
                request += "Cookie: ";
                request += cookieLine;
                request += "\r\n";
            }
        }
        request += "\r\n";
        return request;
    }

    // Reads one head. The stream ending before the status line or inside the head ends the call.
    Head readHead(Exchange& exchange, const HttpAddress& address, const std::string& host)
    {
        Head head;
        if (!exchange.readLine(head.statusLine, true))
            throw EIdConnClosedGracefully();
        head.status = statusCodeOf(head.statusLine);
        std::string line;
        while (true) {
            if (!exchange.readLine(line, true))
                throw EIdConnClosedGracefully();
            if (line.empty())
                break;
            if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
                // A folded continuation of the header before.
                head.headers.back().second += ' ';
                head.headers.back().second += trim(line);
                continue;
            }
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            head.headers.emplace_back(std::string(trim(std::string_view(line).substr(0, colon))),
                                      std::string(trim(std::string_view(line).substr(colon + 1))));
        }
        if (!cookies)
            cookies = std::make_unique<CookieStore>();
        const auto now = CookieStore::Clock::now();
        for (const auto& [name, value] : head.headers) {
            if (iequals(name, "Set-Cookie"))
                cookies->setCookie(value, host, address.target, now);
            else if (iequals(name, "Set-Cookie2"))
                cookies->setCookie2(value, host, address.target, now);
        }
        return head;
    }

    void exchange(const HttpAddress& address, const std::string& host, const std::string& request,
                  bool reused, Clock::time_point deadline, std::string& buffer)
    {
        Exchange exchange(connection, reused, deadline, timeouts.read);
        exchange.send(request);

        Head head = readHead(exchange, address, host);
        while (head.status == 100)
            head = readHead(exchange, address, host);

        const std::string* location = head.find("Location");
        const bool redirected = location != nullptr && !location->empty();
        const bool success = head.status >= 200 && head.status <= 299 && !redirected;
        const bool closeAfter =
            head.says("Connection", "close") || head.says("Proxy-Connection", "close");

        if (!success) {
            bool readToEnd = true;
            if (!hasNoBody(head.status)) {
                exchange.setPieceTimeout(timeouts.errorBodyRead);
                std::string scratch;
                BodySink sink{scratch, false};
                try {
                    readToEnd = readBody(exchange, head, sink);
                } catch (const EIdReadTimeout&) {
                    throw;
                } catch (const SearchError&) {
                    // The status line tells the user more than a fault in the error page.
                    readToEnd = false;
                }
            }
            if (!readToEnd || closeAfter || exchange.peerClosed() || !exchange.everythingConsumed())
                connection.close();
            throw EIdHTTPProtocolException(head.status, head.statusLine);
        }

        if (head.status != 204) {
            BodySink sink{buffer, true};
            readBody(exchange, head, sink);
        }
        if (closeAfter || exchange.peerClosed() || !exchange.everythingConsumed())
            connection.close();
    }
};

HttpClient::HttpClient() : HttpClient(Timeouts{}) {}

HttpClient::HttpClient(Timeouts timeouts) : m_impl(std::make_unique<Impl>())
{
    m_impl->timeouts = timeouts;
}

HttpClient::~HttpClient() = default;

void HttpClient::abort()
{
    m_impl->connection.interrupt();
}

void HttpClient::Get(const std::string& address, std::string& buffer)
{
    const HttpAddress parsed = HttpAddress::parse(address);
    const std::string host = lower(parsed.lookupHost);
    const std::string request = m_impl->buildRequest(parsed, host);
    HttpConnection& connection = m_impl->connection;
    const std::size_t originalSize = buffer.size();

    bool reused = connection.leadsTo(host, parsed.port) && !connection.idleConnectionIsDead();
    try {
        if (!reused)
            connection.open(host, parsed.port, Clock::now() + m_impl->timeouts.connect);
        const auto deadline = Clock::now() + m_impl->timeouts.exchange;
        try {
            m_impl->exchange(parsed, host, request, reused, deadline, buffer);
        } catch (const NoAnswerOnKeptConnection&) {
            buffer.resize(originalSize);
            connection.open(host, parsed.port, Clock::now() + m_impl->timeouts.connect);
            m_impl->exchange(parsed, host, request, false, deadline, buffer);
        }
    } catch (const EIdHTTPProtocolException&) {
        throw;
    } catch (...) {
        connection.close();
        buffer.resize(originalSize);
        throw;
    }
}

} // namespace tessivar
