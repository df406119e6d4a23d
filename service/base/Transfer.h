#pragma once

#include "TransferLoop.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// One request of the service on libcurl, from the options every request shares to the text of
// its failure: http and https only, a deadline to connect and one for the whole exchange, the
// service's user agent, the caller's extra header lines, and a bound on the body (a longer body
// ends the transfer). The caller sets its own options on easy() before start() and reads body()
// and failure() in its Done. Everything libcurl writes into lives here until Done has run.
namespace tessivar::service {

class Transfer final : public std::enable_shared_from_this<Transfer>
{
public:
    // Runs on the loop's thread once the transfer has ended.
    using Done = std::function<void(Transfer& transfer, CURLcode result)>;
    // Each line of each response head (a redirect's too), without its line end.
    using HeaderLine = std::function<void(std::string_view line)>;

    struct Bounds
    {
        std::chrono::milliseconds connectTimeout; // handshakes included
        std::chrono::milliseconds timeout;        // the whole exchange
        std::size_t maxBodyBytes;
        // Given up when nothing arrives for this long, whatever is left of `timeout`; zero: never.
        std::chrono::milliseconds silence{0};
    };

    static std::shared_ptr<Transfer> create(const std::string& url, const Bounds& bounds);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy() const { return m_easy; }
    // Sends this header line ("Name: value") with the request.
    void addHeader(const std::string& line);
    void onHeaderLine(HeaderLine handler);
    // Hands the request to the loop; done runs once it has ended.
    void start(TransferLoop& loop, Done done, Priority priority = Priority::Normal);

    std::string& body() { return m_body; }
    // How long the loop left it unattended in flight (TransferLoop.h): the wall time its
    // deadlines counted that the far side did not use.
    std::chrono::milliseconds unattended() const { return m_unattended; }
    // Whether it timed out having gone unattended for more than a limits::StallShareForgiven
    // share of its time: the loop ran it out, not the far side.
    bool timedOutByLoop(CURLcode result) const;
    long responseCode() const;
    // Time from the start until the step `what` names (a CURLINFO_*_TIME_T).
    std::chrono::milliseconds elapsed(CURLINFO what) const;
    // A short reason for a result other than CURLE_OK, in Chinese, for the log and the status
    // page: curlReason's, or that the answer passed its size bound.
    std::string failure(CURLcode result) const;
    // libcurl's own English words for the result, with the detail it gave (the host, the time).
    std::string libcurlWords(CURLcode result) const;

private:
    Transfer(const std::string& url, const Bounds& bounds);
    static std::size_t write(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t header(char* data, std::size_t size, std::size_t count, void* self);

    EasyHandle m_owned; // until start() hands it to the loop
    CURL* m_easy = nullptr;
    std::size_t m_maxBodyBytes;
    std::string m_body;
    std::chrono::milliseconds m_unattended{0};
    bool m_tooLarge = false;
    curl_slist* m_headers = nullptr;
    HeaderLine m_headerLine;
    std::array<char, CURL_ERROR_SIZE> m_error{};
};

// The one table of libcurl results in the user's words, for every message that carries one: the
// results a person can act on in Chinese, the rest as libcurl names them, in brackets.
std::string curlReason(CURLcode code);

} // namespace tessivar::service
