#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessivar::test {

// What one accepted connection does, step by step. Built fluently:
//   Script().readRequest().send(okResponse("1.2.3.4:80\n")).pause(50ms).close()
// When the steps run out without close() or reset(), the connection stays open and keeps
// recording any further request heads (unanswered) until the client closes it.
class Script
{
public:
    // Waits for the next request head (up to the empty line) and records it.
    Script& readRequest();
    // Writes the bytes as one piece.
    Script& send(std::string bytes);
    // Writes the bytes `times` times without holding them all in memory.
    Script& sendRepeated(std::string bytes, std::size_t times);
    Script& pause(std::chrono::milliseconds duration);
    // Shuts down the sending side only (the client sees the end of the stream).
    Script& halfClose();
    Script& close();
    // Closes with a reset (RST) instead of the orderly end.
    Script& reset();

    struct Step
    {
        enum class Kind
        {
            ReadRequest,
            Send,
            Pause,
            HalfClose,
            Close,
            Reset
        };
        Kind kind;
        std::string bytes;
        std::size_t times = 1;
        std::chrono::milliseconds duration{0};
    };
    const std::vector<Step>& steps() const { return m_steps; }

private:
    std::vector<Step> m_steps;
};

// A loopback HTTP server for tests: binds 127.0.0.1 on a port the system picks, serves on its
// own thread, and plays one queued Script per accepted connection, in order. It records the raw
// request heads and counts the connections. All accessors are thread-safe.
class ScriptedServer
{
public:
    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    unsigned short port() const { return m_port; }
    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;

    // The script of the next connection that has none yet.
    void enqueue(Script script);
    // Connections without a queued script answer every request with this response, for as long
    // as the client keeps them open. Without it such a connection is closed at once.
    void serveForever(std::string rawResponse);

    // Raw request heads (request line to the empty line included), in arrival order.
    std::vector<std::string> requests() const;
    int connectionCount() const;
    // Connections whose scripts have played their last step.
    int scriptsFinished() const;
    // Waits until at least n scripts have finished; false after the timeout.
    bool waitForScriptsFinished(int n, std::chrono::milliseconds timeout) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
    unsigned short m_port = 0;
    std::thread m_thread;
};

// "HTTP/1.1 200 OK" with a Content-Length header and the body.
std::string okResponse(std::string_view body);

// A loopback port with nothing listening on it (bound, then closed again).
unsigned short unusedLoopbackPort();

} // namespace tessivar::test
