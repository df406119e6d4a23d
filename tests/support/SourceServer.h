#pragma once

#include <memory>
#include <string>
#include <thread>

namespace tessivar::test {

// A loopback server of candidate lists: each path answers GET with the text it was given, with
// an ETag and a Last-Modified, and 304 Not Modified when the request's If-None-Match or
// If-Modified-Since matches them. A path can be made to answer 429 with a Retry-After instead.
// Every other path answers 404. Bodies may be sent at a bounded rate, as list hosts on the
// internet serve them. Listens on 127.0.0.1 on a port the system picks; thread-safe.
class SourceServer
{
public:
    SourceServer();
    ~SourceServer();
    SourceServer(const SourceServer&) = delete;
    SourceServer& operator=(const SourceServer&) = delete;

    // Serves `body` at `path` ("/list.txt"); a new body gets new validators.
    void setBody(const std::string& path, std::string body);
    // Answers 429 Too Many Requests with `Retry-After: seconds` at `path` until setBody again.
    void setTooManyRequests(const std::string& path, int retryAfterSeconds);
    // Sends every later answer at no more than this many bytes a second per connection; 0: as
    // fast as the socket takes them.
    void setRate(std::size_t bytesPerSecond);

    unsigned short port() const;
    // "http://127.0.0.1:<port><path>"
    std::string url(const std::string& path) const;
    // Requests for the path so far, and how many of them were answered 304.
    int requests(const std::string& path) const;
    int notModified(const std::string& path) const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
    std::thread m_thread;
};

} // namespace tessivar::test
