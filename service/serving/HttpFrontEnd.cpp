#include "HttpFrontEnd.h"

#include "AsciiText.h"
#include "ConnectionTable.h"
#include "HeldRequests.h"
#include "PeerOwner.h"
#include "ServiceLimits.h"
#include "StatusPage.h"
#include "SystemErrorText.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <microhttpd.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace tessivar::service {

// --- ListenSocket ---

ListenSocket::ListenSocket(const std::string& host, std::uint16_t port) : m_host(host)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
        m_ipv6 = true;
    } else {
        throw ListenError("无法监听 " + host + ":" + std::to_string(port) + "：不是数字地址");
    }
    m_port = port;
    const auto fail = [&](const char* what) {
        const std::string reason = systemErrorText(errno);
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        throw ListenError(std::string("无法") + what + " " + address() + "：" + reason);
    };
    m_fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0)
        fail("监听");
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (m_ipv6)
        ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&storage), length) != 0)
        fail("监听");
    if (::listen(m_fd, SOMAXCONN) != 0)
        fail("监听");
    length = sizeof storage;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&storage), &length);
    m_port = ntohs(m_ipv6 ? v6->sin6_port : v4->sin_port);
}

ListenSocket::~ListenSocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ListenSocket::isLoopback(const std::string& host)
{
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1)
        return false;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

std::string ListenSocket::address() const
{
    return (m_ipv6 ? "[" + m_host + "]" : m_host) + ":" + std::to_string(m_port);
}

int ListenSocket::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

// --- HttpFrontEnd ---

namespace {

constexpr const char* TextPlain = "text/plain; charset=utf-8";

struct ResponseDeleter
{
    void operator()(MHD_Response* r) const noexcept { MHD_destroy_response(r); }
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseDeleter>;

// Responses over the bytes of one snapshot, made once per published snapshot. MHD counts the
// queued uses of a response; the snapshot's bytes, and the status pages rendered from it, stay
// alive while any Request holds this set (declared before the responses over them, so they go
// last).
struct ResponseSet
{
    std::shared_ptr<const ListSnapshot> snapshot;
    std::string statusPageBytes;
    std::string statusJsonBytes;
    std::map<std::string, std::array<ResponsePtr, 4>, std::less<>> lists;
    ResponsePtr statusPage;
    ResponsePtr statusJson;
};

ResponsePtr persistent(const std::string& bytes, const char* contentType)
{
    ResponsePtr r(MHD_create_response_from_buffer(bytes.size(), const_cast<char*>(bytes.data()),
                                                  MHD_RESPMEM_PERSISTENT));
    MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    return r;
}

ResponsePtr copied(const std::string& bytes, const char* contentType)
{
    ResponsePtr r(MHD_create_response_from_buffer(bytes.size(), const_cast<char*>(bytes.data()),
                                                  MHD_RESPMEM_MUST_COPY));
    MHD_add_response_header(r.get(), MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    return r;
}

std::shared_ptr<const ResponseSet> makeResponses(std::shared_ptr<const ListSnapshot> snapshot)
{
    auto set = std::make_shared<ResponseSet>();
    for (const auto& [country, lists] : snapshot->countries())
        for (std::size_t i = 0; i < lists.size(); ++i)
            if (!lists[i].entries.empty())
                set->lists[country][i] = persistent(lists[i].body, TextPlain);
    set->statusPageBytes = renderStatusPage(*snapshot);
    set->statusJsonBytes = renderStatusJson(*snapshot);
    set->statusPage = persistent(set->statusPageBytes, "text/html; charset=utf-8");
    set->statusJson = persistent(set->statusJsonBytes, "application/json");
    set->snapshot = std::move(snapshot);
    return set;
}

// Lives from a request's line to its completion.
struct Request
{
    std::shared_ptr<const ResponseSet> responses;
    bool headSeen = false;
    bool answeredAside = false; // refused on the socket itself, before the library parsed it
    bool held = false;
};

// Counts the arguments of a request target the way the library splits them: every '&' after the
// '?' starts one, empty or not.
std::size_t queryArguments(std::string_view target)
{
    const auto query = target.find('?');
    if (query == std::string_view::npos)
        return 0;
    return 1 + static_cast<std::size_t>(
                   std::count(target.begin() + static_cast<long>(query), target.end(), '&'));
}

bool hasBody(MHD_Connection* connection)
{
    if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING))
        return true;
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return length && std::string_view(length).find_first_not_of('0') != std::string_view::npos;
}

std::string clientAddress(MHD_Connection* connection)
{
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return "unknown";
    char text[INET6_ADDRSTRLEN] = "";
    const sockaddr* addr = info->client_addr;
    if (addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text,
                  sizeof text);
    } else if (addr->sa_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a6))
            inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &a6, text, sizeof text);
    }
    return text;
}

// Local users all connect from a loopback address: each is told apart by the owner of its
// socket, once per connection. Elsewhere, and where the kernel does not say, the address counts.
std::string clientOf(MHD_Connection* connection, int fd)
{
    if (fd >= 0)
        if (const auto owner = loopbackPeerOwner(fd))
            return "user " + std::to_string(*owner);
    return clientAddress(connection);
}

struct Collected
{
    std::vector<std::pair<std::string, std::string>> items;
    std::size_t bytes = 0;
};

MHD_Result collect(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                   size_t valueSize)
{
    auto* c = static_cast<Collected*>(cls);
    c->items.emplace_back(std::string(key, keySize),
                          value ? std::string(value, valueSize) : std::string());
    c->bytes += keySize + valueSize + 4;
    return MHD_YES;
}

Collected values(MHD_Connection* connection, MHD_ValueKind kind)
{
    Collected c;
    MHD_get_connection_values_n(connection, kind, collect, &c);
    return c;
}

MHD_Result send(MHD_Connection* connection, unsigned status, const std::string& body,
                const char* contentType = TextPlain)
{
    ResponsePtr r = copied(body, contentType);
    return MHD_queue_response(connection, status, r.get());
}

// What is refused from the head alone, before a body is read or invited: nothing here takes one.
// Answered on the head's call, the library neither reads the body nor sends 100 Continue, and
// closes the connection after the answer.
std::optional<MHD_Result> refuseFromHead(MHD_Connection* connection, std::string_view path,
                                         const char* method)
{
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
        ResponsePtr r = copied("only GET and HEAD are served\n", TextPlain);
        MHD_add_response_header(r.get(), MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        return MHD_queue_response(connection, MHD_HTTP_METHOD_NOT_ALLOWED, r.get());
    }
    if (hasBody(connection))
        return send(connection, MHD_HTTP_CONTENT_TOO_LARGE, "a request body is not accepted\n");
    // The query string is part of the head too, though the library hands it over apart.
    const std::size_t query = values(connection, MHD_GET_ARGUMENT_KIND).bytes;
    if (values(connection, MHD_HEADER_KIND).bytes + path.size() + query + 64 >
        limits::MaxRequestHeadBytes)
        return send(connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                    "request head too large\n");
    return std::nullopt;
}

// Answers 400 on the connection's socket itself and shuts it, from the request line's callback.
// The library stores each query argument in the connection's memory as it parses them, and when
// that runs out it closes the connection without a word; this answer goes out before it starts.
// The library then finds the socket shut and closes it.
void refuseTooManyArguments(MHD_Connection* connection)
{
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info)
        return;
    const std::string body =
        "more than " + std::to_string(limits::MaxQueryArguments) + " query arguments\n";
    const std::string answer = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    // The previous answer was all handed to the kernel before the library read this line, so this
    // short one fits but for a client that reads nothing; what does not fit goes with the close.
    (void)::send(info->connect_fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(info->connect_fd, SHUT_RDWR);
}

// The answer of /judge: line 1 the caller's address, a proof when the request carries a check
// token and the judge has a secret, then the request's header lines as received.
std::string judgeEcho(const std::string& caller, const Collected& headers,
                      const JudgeSecret* secret)
{
    std::string body = caller + "\n";
    std::string proof;
    for (const auto& [name, value] : headers.items) {
        if (iequals(name, ProofHeader))
            continue; // a proof is ours to give, never one sent along
        if (secret && proof.empty() && iequals(name, TokenHeader))
            proof = secret->prove(value, caller);
    }
    if (!proof.empty())
        body.append(ProofHeader).append(": ").append(proof).append("\n");
    for (const auto& [name, value] : headers.items)
        if (!iequals(name, ProofHeader))
            body.append(name).append(": ").append(value).append("\n");
    return body;
}

OpenConnection* openConnectionOf(MHD_Connection* connection)
{
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<OpenConnection*>(info->socket_context) : nullptr;
}

} // namespace

// The library's callbacks, routing each request to its answer; the connections and the held
// requests are kept by units of their own.
struct HttpFrontEnd::Impl
{
    Impl(HoldStarted u, FrontEndBounds b, std::shared_ptr<const JudgeSecret> secret,
         const Clock* clock, std::shared_ptr<const ResponseSet> initial)
        : holdStarted(std::move(u)), judgeSecret(std::move(secret)),
          table({b.connections, b.connectionsPerClient, b.headDeadline}),
          held({b.hold, b.afterFirst, b.heldPerClient}, clock,
               [this](std::chrono::steady_clock::time_point now) {
                   return table.endOverdueHeads(now);
               }),
          responses(std::move(initial))
    {
    }

    const HoldStarted holdStarted;
    const std::shared_ptr<const JudgeSecret> judgeSecret;
    ConnectionTable table;
    HeldRequests held; // after the table, whose heads its thread times
    MHD_Daemon* daemon = nullptr;

    mutable std::mutex responsesMutex;
    std::shared_ptr<const ResponseSet> responses;

    std::shared_ptr<const ResponseSet> current() const
    {
        std::lock_guard lock(responsesMutex);
        return responses;
    }

    // The client a connection counts against, as found when it opened.
    std::string countedAs(MHD_Connection* connection) const
    {
        if (const OpenConnection* c = openConnectionOf(connection))
            return table.clientOf(c);
        return clientAddress(connection);
    }

    MHD_Result answerList(MHD_Connection* connection, Request& request)
    {
        const auto arguments = values(connection, MHD_GET_ARGUMENT_KIND);
        const auto parsed = parseListQuery(arguments.items);
        if (const auto* reason = std::get_if<std::string>(&parsed))
            return send(connection, MHD_HTTP_BAD_REQUEST, *reason + "\n");
        const auto& query = std::get<ListQuery>(parsed);
        const ListSnapshot& snapshot = *request.responses->snapshot;

        if (!snapshot.find(query.country, query.type) && holdStarted && !request.held) {
            request.held = true;
            // Where nothing can change soon (no check target works, no HTTPS check) the answer
            // goes at once; the engine is still told. Failed sources are not such a case: the
            // engine may try them again now, and ends the hold once it knows whether it does.
            // (A country's own reasons may lag the store by a count: the engine settles those.)
            const EmptyReason reason = snapshot.emptyReason(query.country, query.type);
            if (reason == EmptyReason::CannotCheck || reason == EmptyReason::CannotCheckHttps) {
                holdStarted(query.country);
                return send(connection, MHD_HTTP_OK, snapshot.answer(query));
            }
            // One client cannot tie up the front end with held requests: past its share, it is
            // answered at once with what there is; its held requests have asked for this
            // country's checks already.
            if (held.hold(connection, query, countedAs(connection))) {
                // Asked only now, so an answer that comes at once finds the request waiting.
                holdStarted(query.country);
                return MHD_YES;
            }
        }

        if (!query.atLeast && !query.limit) {
            const auto it = request.responses->lists.find(query.country);
            if (it != request.responses->lists.end()) {
                if (auto* r = it->second[static_cast<std::size_t>(query.type)].get())
                    return MHD_queue_response(connection, MHD_HTTP_OK, r);
            }
        }
        return send(connection, MHD_HTTP_OK, snapshot.answer(query));
    }

    MHD_Result handle(MHD_Connection* connection, const char* url, const char* method,
                      void** context)
    {
        auto* request = static_cast<Request*>(*context);
        if (!request) // the request line's callback could not allocate it
            *context = request = new Request;
        if (request->answeredAside)
            return MHD_NO;
        const std::string_view path(url);
        if (!request->headSeen) {
            request->headSeen = true;
            table.headArrived(openConnectionOf(connection));
            if (const auto refused = refuseFromHead(connection, path, method))
                return *refused;
            // Otherwise the answer waits for the next call, which keeps the connection alive;
            // except with an Expect header, for which the library would send 100 Continue first.
            if (!MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_EXPECT))
                return MHD_YES;
        }
        // A request resumed after a hold sees the newest lists.
        request->responses = current();

        if (path == "/proxy_list.txt")
            return answerList(connection, *request);
        if (path == "/")
            return MHD_queue_response(connection, MHD_HTTP_OK,
                                      request->responses->statusPage.get());
        if (path == "/status.json")
            return MHD_queue_response(connection, MHD_HTTP_OK,
                                      request->responses->statusJson.get());
        if (path == "/judge") {
            // The echo holds whatever the caller sent; no browser may take it for a page.
            ResponsePtr r =
                copied(judgeEcho(clientAddress(connection), values(connection, MHD_HEADER_KIND),
                                 judgeSecret.get()),
                       TextPlain);
            MHD_add_response_header(r.get(), "X-Content-Type-Options", "nosniff");
            return MHD_queue_response(connection, MHD_HTTP_OK, r.get());
        }
        return send(connection, MHD_HTTP_NOT_FOUND, "not found\n");
    }

    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char*, const char*, size_t*,
                                void** context)
    {
        try {
            return static_cast<Impl*>(cls)->handle(connection, url, method, context);
        } catch (...) {
            return MHD_NO; // closes this connection; the others go on
        }
    }

    // Called with the request target before the library splits its query; the target is only
    // read here.
    static void* onRequestLine(void*, const char* target, MHD_Connection* connection)
    {
        auto* request = new (std::nothrow) Request;
        if (request && queryArguments(target) > limits::MaxQueryArguments) {
            request->answeredAside = true;
            refuseTooManyArguments(connection);
            // The library splits the query only after this call, in place. Blanking it here (it
            // is the library's own read buffer, and only ever read up to its end) leaves nothing
            // to split: a query that ran the connection's memory out made the library crash now
            // and then (every time under the address sanitizer) when it stopped.
            if (const char* query = std::strchr(target, '?'))
                std::memset(const_cast<char*>(query), 0, std::strlen(query));
        }
        return request;
    }

    static void onCompleted(void* cls, MHD_Connection* connection, void** context,
                            MHD_RequestTerminationCode)
    {
        delete static_cast<Request*>(*context);
        *context = nullptr;
        static_cast<Impl*>(cls)->table.answered(openConnectionOf(connection));
    }

    static void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code)
    {
        auto* impl = static_cast<Impl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const auto* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            const int fd = info ? info->connect_fd : -1;
            // The owner is asked before the table is locked: the other threads' connections go on.
            try {
                *socketContext = impl->table.opened(fd, clientOf(connection, fd));
            } catch (const std::bad_alloc&) {
                *socketContext = nullptr; // untracked: only the library's own timeout applies
            }
        } else {
            impl->table.closed(static_cast<OpenConnection*>(*socketContext));
            *socketContext = nullptr;
        }
    }
};

HttpFrontEnd::HttpFrontEnd(ListenSocket& socket, std::shared_ptr<const ListSnapshot> initial,
                           HoldStarted holdStarted, FrontEndBounds bounds,
                           std::shared_ptr<const JudgeSecret> judgeSecret, const Clock* clock)
    : m_impl(std::make_unique<Impl>(std::move(holdStarted), bounds, std::move(judgeSecret), clock,
                                    makeResponses(std::move(initial))))
{
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    if (socket.isIpv6())
        flags |= MHD_USE_IPv6;
    const std::string address = socket.address();
    const int fd = socket.release();
    m_impl->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Impl::onRequest, m_impl.get(), MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_THREAD_POOL_SIZE, limits::FrontEndThreads, MHD_OPTION_CONNECTION_LIMIT,
        bounds.connections, MHD_OPTION_URI_LOG_CALLBACK, &Impl::onRequestLine, nullptr,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits::SlowRequestTimeout.count()),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits::ConnectionMemoryBytes,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, m_impl.get(), MHD_OPTION_NOTIFY_CONNECTION,
        &Impl::onConnection, m_impl.get(), MHD_OPTION_END);
    if (!m_impl->daemon) {
        ::close(fd);
        throw ListenError("无法在 " + address + " 上启动 HTTP 服务");
    }
}

HttpFrontEnd::~HttpFrontEnd()
{
    // The held requests are resumed and their thread ends before the library stops, which ends
    // every connection; the table goes last, after the library has reported each one closed.
    m_impl->held.stop();
    MHD_stop_daemon(m_impl->daemon);
}

void HttpFrontEnd::publish(std::shared_ptr<const ListSnapshot> snapshot)
{
    const std::shared_ptr<const ListSnapshot> published = snapshot;
    auto set = makeResponses(std::move(snapshot));
    {
        std::lock_guard lock(m_impl->responsesMutex);
        m_impl->responses.swap(set);
    }
    // The old set goes when its last request ends; here if none holds it.
    m_impl->held.listsChanged(*published);
}

void HttpFrontEnd::holdEnded(const std::string& country)
{
    m_impl->held.holdEnded(country);
}

std::size_t HttpFrontEnd::heldRequests() const
{
    return m_impl->held.size();
}

} // namespace tessivar::service
