/*
 * Plays canned byte sequences to clients over loopback TCP, so a test decides exactly what each
 * connection sends and when it ends. One thread runs the accept loop and every Session, while test
 * threads reach the same State through the public methods under its mutex. acceptNext picks the
 * script at the moment a connection is accepted, so a script has to be queued before its client
 * connects. A Session then walks the steps through next(), and each asynchronous step calls next()
 * again from its completion handler.
 */
#include "ScriptedServer.h"

#include <asio.hpp>

#include <stdexcept>

namespace tessivar::test {

using asio::ip::tcp;

Script& Script::readRequest()
{
    m_steps.push_back({Step::Kind::ReadRequest, {}, 1, {}});
    return *this;
}

Script& Script::send(std::string bytes)
{
    m_steps.push_back({Step::Kind::Send, std::move(bytes), 1, {}});
    return *this;
}

Script& Script::sendRepeated(std::string bytes, std::size_t times)
{
    // Shares the Send kind with send(), which is the case of one repetition. With zero repetitions
    // nothing is written and the session moves on to the next step.
    m_steps.push_back({Step::Kind::Send, std::move(bytes), times, {}});
    return *this;
}

Script& Script::pause(std::chrono::milliseconds duration)
{
    m_steps.push_back({Step::Kind::Pause, {}, 1, duration});
    return *this;
}

Script& Script::halfClose()
{
    m_steps.push_back({Step::Kind::HalfClose, {}, 1, {}});
    return *this;
}

Script& Script::close()
{
    m_steps.push_back({Step::Kind::Close, {}, 1, {}});
    return *this;
}

Script& Script::reset()
{
    m_steps.push_back({Step::Kind::Reset, {}, 1, {}});
    return *this;
}

struct ScriptedServer::State
{
    // Declared before the acceptor, which is built from it and has to be destroyed before it. The
    // hint of 1 tells asio that a single thread runs the context.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};

    // Guards the fields below, which the server thread and the test threads both use.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Script> scripts;
    std::optional<std::string> foreverResponse;
    std::vector<std::string> requests;
    int connections = 0;
    // Cumulative and never reset. It also counts sessions that ended early on a read or write
    // error.
    int finished = 0;

    void recordRequest(std::string head)
    {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(head));
    }
};

namespace {

// One accepted connection playing its script; kept alive by the handlers in flight.
class Session : public std::enable_shared_from_this<Session>
{
public:
    // The timer takes its executor from m_socket, the moved-to member, which works because
    // m_socket is declared before m_timer.
    Session(ScriptedServer::State& state, tcp::socket socket, Script script, bool forever,
            std::string foreverResponse)
        : m_state(state), m_socket(std::move(socket)), m_timer(m_socket.get_executor()),
          m_script(std::move(script)), m_forever(forever),
          m_foreverResponse(std::move(foreverResponse))
    {
    }

    // Separate from the constructor because next() calls shared_from_this(), which needs a
    // shared_ptr that already owns the session.
    void start() { next(); }

private:
    void next()
    {
        if (m_forever) {
            // Loops one request and one full response at a time, until a read or write error ends
            // the session. The script is not looked at in this mode.
            readHead([self = shared_from_this()] {
                self->writeRepeated(self->m_foreverResponse, 1, [self] { self->next(); });
            });
            return;
        }
        const auto& steps = m_script.steps();
        // Counts the script as finished before draining, so a waiting test wakes up while the
        // connection is still open.
        if (m_index == steps.size()) {
            markFinished();
            drain();
            return;
        }
        // The index moves on before the step runs, so whichever handler calls next() again finds
        // the following step. The reference stays valid because m_script is not changed once the
        // session has started.
        const Script::Step& step = steps[m_index++];
        auto self = shared_from_this();
        switch (step.kind) {
        case Script::Step::Kind::ReadRequest:
            readHead([self] { self->next(); });
            break;
        case Script::Step::Kind::Send:
            writeRepeated(step.bytes, step.times, [self] { self->next(); });
            break;
        case Script::Step::Kind::Pause:
            // Waiting on the timer instead of sleeping leaves the only server thread free for the
            // other connections.
            m_timer.expires_after(step.duration);
            m_timer.async_wait([self](const asio::error_code& ec) {
                if (!ec)
                    self->next();
            });
            break;
        case Script::Step::Kind::HalfClose: {
            asio::error_code ignored;
            // Only the sending side ends, so a later ReadRequest step or drain() can still receive
            // from the client.
            m_socket.shutdown(tcp::socket::shutdown_send, ignored);
            next();
            break;
        }
        case Script::Step::Kind::Close:
        case Script::Step::Kind::Reset: {
            asio::error_code ignored;
            // Lingering with a timeout of zero makes close() drop unsent data and send RST. The
            // option therefore has to be set before the close.
            if (step.kind == Script::Step::Kind::Reset)
                m_socket.set_option(asio::socket_base::linger(true, 0), ignored);
            else
                m_socket.shutdown(tcp::socket::shutdown_both, ignored);
            m_socket.close(ignored);
            // next() is not called here, so steps queued after a close or reset are not played.
            markFinished();
            break;
        }
        }
    }

    // Reads up to and including the next empty line, records it, then calls done. An end of
    // the stream or an error ends the session quietly.
    template <typename Done> void readHead(Done done)
    {
        auto self = shared_from_this();
        // The read may take in more than one head, and n counts only up to and including the empty
        // line. If two 18-byte heads "GET / HTTP/1.1\r\n\r\n" arrive together, n is 18, the first
        // is recorded and the other 18 bytes stay in m_input, where the next call finds them
        // without waiting for the socket.
        asio::async_read_until(m_socket, asio::dynamic_buffer(m_input), "\r\n\r\n",
                               [self, done](const asio::error_code& ec, std::size_t n) {
                                   if (ec) {
                                       self->markFinished();
                                       return;
                                   }
                                   self->m_state.recordRequest(self->m_input.substr(0, n));
                                   self->m_input.erase(0, n);
                                   done();
                               });
    }

    // Chains one write after another: with times 3 it writes three times, each started when the
    // one before has completed, and calls done when times reaches 0. The bytes are held by
    // reference and not copied, so they must outlive the whole chain; the callers pass members of
    // the session, which self keeps alive.
    template <typename Done>
    void writeRepeated(const std::string& bytes, std::size_t times, Done done)
    {
        if (times == 0) {
            done();
            return;
        }
        auto self = shared_from_this();
        asio::async_write(m_socket, asio::buffer(bytes),
                          [self, &bytes, times, done](const asio::error_code& ec, std::size_t) {
                              if (ec) {
                                  self->markFinished();
                                  return;
                              }
                              self->writeRepeated(bytes, times - 1, done);
                          });
    }

    // After the last step: keep the connection and record what else the client sends.
    void drain()
    {
        auto self = shared_from_this();
        asio::async_read_until(m_socket, asio::dynamic_buffer(m_input), "\r\n\r\n",
                               [self](const asio::error_code& ec, std::size_t n) {
                                   // No markFinished() is needed here, since next() called it
                                   // before the drain began.
                                   if (ec)
                                       return;
                                   self->m_state.recordRequest(self->m_input.substr(0, n));
                                   self->m_input.erase(0, n);
                                   self->drain();
                               });
    }

    void markFinished()
    {
        // Lets a session count once at most. The flag needs no lock because only the server thread
        // touches it.
        if (m_finished)
            return;
        m_finished = true;
        {
            std::lock_guard lock(m_state.mutex);
            ++m_state.finished;
        }
        // Notifies after the lock is released, so a woken waiter can take the mutex at once.
        m_state.changed.notify_all();
    }

    ScriptedServer::State& m_state;
    tcp::socket m_socket;
    asio::steady_timer m_timer;
    Script m_script;
    bool m_forever;
    std::string m_foreverResponse;
    std::size_t m_index = 0;
    std::string m_input;
    bool m_finished = false;
};

// Accepts one connection, starts its session and then calls itself for the next one. An accept
// error ends the loop.
void acceptNext(ScriptedServer::State& state)
{
    state.acceptor.async_accept([&state](const asio::error_code& ec, tcp::socket socket) {
        if (ec)
            return;
        asio::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        Script script;
        bool forever = false;
        std::string foreverResponse;
        bool haveScript = false;
        {
            std::lock_guard lock(state.mutex);
            ++state.connections;
            // Queued scripts go first, and the standing response is used only when the queue is
            // empty. It is copied, so a later serveForever() changes new connections but not this
            // one.
            if (!state.scripts.empty()) {
                script = std::move(state.scripts.front());
                state.scripts.pop_front();
                haveScript = true;
            } else if (state.foreverResponse) {
                forever = true;
                foreverResponse = *state.foreverResponse;
                haveScript = true;
            }
        }
        state.changed.notify_all();
        // With nothing to play, the connection gets a script of a single close. It still raises
        // both the connection count and the finished count.
        if (!haveScript)
            script.close();
        std::make_shared<Session>(state, std::move(socket), std::move(script), forever,
                                  std::move(foreverResponse))
            ->start();
        acceptNext(state);
    });
}

} // namespace

ScriptedServer::ScriptedServer() : m_state(std::make_shared<State>())
{
    // Port 0 lets the system choose, so the real number can be read only after the bind.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    m_state->acceptor.open(endpoint.protocol());
    m_state->acceptor.bind(endpoint);
    m_state->acceptor.listen();
    m_port = m_state->acceptor.local_endpoint().port();
    // The first accept is queued before the thread starts, because run() returns as soon as it has
    // no work. The thread holds its own reference to the state.
    acceptNext(*m_state);
    m_thread = std::thread([state = m_state] { state->io.run(); });
}

ScriptedServer::~ScriptedServer()
{
    // Makes run() return without waiting for open connections. The join has to follow, since
    // destroying a joinable thread terminates the program.
    m_state->io.stop();
    m_thread.join();
}

std::string ScriptedServer::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void ScriptedServer::enqueue(Script script)
{
    std::lock_guard lock(m_state->mutex);
    m_state->scripts.push_back(std::move(script));
}

void ScriptedServer::serveForever(std::string rawResponse)
{
    std::lock_guard lock(m_state->mutex);
    m_state->foreverResponse = std::move(rawResponse);
}

std::vector<std::string> ScriptedServer::requests() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

int ScriptedServer::connectionCount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->connections;
}

int ScriptedServer::scriptsFinished() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->finished;
}

bool ScriptedServer::waitForScriptsFinished(int n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_state->mutex);
    // The condition is checked before waiting, so a count already reached returns true at once. As
    // the count is cumulative, n means finished since the server was built, not since this call.
    return m_state->changed.wait_for(lock, timeout, [&] { return m_state->finished >= n; });
}

std::string okResponse(std::string_view body)
{
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ";
    response += std::to_string(body.size());
    response += "\r\n\r\n";
    response += body;
    return response;
}

unsigned short unusedLoopbackPort()
{
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The port is read while the acceptor is still bound; both locals are destroyed on return,
    // which closes it.
    return acceptor.local_endpoint().port();
}

} // namespace tessivar::test
