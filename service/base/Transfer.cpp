/*
 * Wraps a libcurl easy handle as one bounded HTTP request. The constructor sets the shared options
 * and points libcurl's callbacks and error buffer at the object; start() gives the handle to a
 * TransferLoop, whose completion callback keeps the object alive. Body chunks gather in write()
 * while the loop runs, and the result code is then turned into text or timing answers.
 */
#include "Transfer.h"

#include "ServiceLimits.h"
#include "Version.h"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace tessivar::service {

namespace {

const std::string& userAgent()
{
    static const std::string agent = std::string("tessivar-service/") + tessivar::Version;
    return agent;
}

// "16 MiB" for a whole number of MiB, else a number of bytes.
std::string sizeText(std::size_t bytes)
{
    constexpr std::size_t MiB = std::size_t{1} << 20;
    // 16777216 bytes reads "16 MiB"; 1572864, one and a half MiB, stays in bytes rather than being
    // rounded.
    if (bytes >= MiB && bytes % MiB == 0)
        return std::to_string(bytes / MiB) + " MiB";
    return std::to_string(bytes) + " 字节";
}

} // namespace

std::shared_ptr<Transfer> Transfer::create(const std::string& url, const Bounds& bounds)
{
    // The constructor is private, which make_shared cannot reach; start() needs the object to be
    // owned by a shared_ptr.
    return std::shared_ptr<Transfer>(new Transfer(url, bounds));
}

// m_easy is read from m_owned, so m_owned must stay declared first. The plain pointer keeps the
// handle reachable after start() has moved the ownership away.
Transfer::Transfer(const std::string& url, const Bounds& bounds)
    : m_owned(curl_easy_init()), m_easy(m_owned.get()), m_maxBodyBytes(bounds.maxBodyBytes)
{
    if (!m_easy)
        throw std::runtime_error("libcurl could not create a transfer");
    curl_easy_setopt(m_easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(m_easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(bounds.connectTimeout.count()));
    curl_easy_setopt(m_easy, CURLOPT_TIMEOUT_MS, static_cast<long>(bounds.timeout.count()));
    if (bounds.silence.count() > 0) {
        // Under one byte a second on average over the window is as good as nothing arriving.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(bounds.silence);
        // libcurl takes this window in whole seconds and treats zero as off. Rounding up turns
        // 1500 ms into 2 s and keeps 300 ms from disabling the check.
        curl_easy_setopt(m_easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(m_easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds.count()));
    }
    curl_easy_setopt(m_easy, CURLOPT_USERAGENT, userAgent().c_str());
    curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &Transfer::write);
    curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_easy, CURLOPT_ERRORBUFFER, m_error.data());
}

Transfer::~Transfer()
{
    // libcurl does not copy the header list, so it is freed here and not before the transfer has
    // ended.
    curl_slist_free_all(m_headers);
}

void Transfer::addHeader(const std::string& line)
{
    curl_slist* grown = curl_slist_append(m_headers, line.c_str());
    if (!grown)
        throw std::runtime_error("no memory for a request's headers");
    // Replaced only after the null check: a failed append leaves the old list intact for the
    // destructor to free.
    m_headers = grown;
    curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headers);
}

void Transfer::onHeaderLine(HeaderLine handler)
{
    m_headerLine = std::move(handler);
    curl_easy_setopt(m_easy, CURLOPT_HEADERFUNCTION, &Transfer::header);
    curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, this);
}

// Call it once, after all options are set, as it moves the handle out. The caller may then drop
// its own pointer. The loop cleans the handle up after Done returns, so easy() and the queries
// built on it must not be used later than that.
void Transfer::start(TransferLoop& loop, Done done, Priority priority)
{
    loop.add(
        std::move(m_owned),
        [self = shared_from_this(), done = std::move(done)](CURL*, CURLcode result,
                                                            std::chrono::milliseconds unattended) {
            // Stored before done runs, so that timedOutByLoop() can be asked from inside it.
            self->m_unattended = unattended;
            done(*self, result);
        },
        priority);
}

std::size_t Transfer::write(char* data, std::size_t size, std::size_t count, void* self)
{
    auto* transfer = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    // Checked before appending, so the body never exceeds the bound, and a body of exactly that
    // size passes. With a bound of 10 and 8 bytes held, a chunk of 2 is kept and one of 3 ends the
    // transfer.
    if (transfer->m_body.size() + n > transfer->m_maxBodyBytes) {
        transfer->m_tooLarge = true;
        return 0; // ends the transfer with CURLE_WRITE_ERROR
    }
    transfer->m_body.append(data, n);
    return n;
}

std::size_t Transfer::header(char* data, std::size_t size, std::size_t count, void* self)
{
    auto* transfer = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    // The blank line that closes a head reaches the handler as an empty view. The view points into
    // libcurl's buffer, so a handler must copy what it keeps.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    transfer->m_headerLine(line);
    return n;
}

long Transfer::responseCode() const
{
    // Stays 0 when no response status arrived.
    long status = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::chrono::milliseconds Transfer::elapsed(CURLINFO what) const
{
    curl_off_t micros = 0;
    curl_easy_getinfo(m_easy, what, &micros);
    // Rounds down: 1999 microseconds count as 1 ms.
    return std::chrono::milliseconds(micros / 1000);
}

bool Transfer::timedOutByLoop(CURLcode result) const
{
    // The constant is a divisor of the total time: were it 4, a 10 s timeout would count as the
    // loop's once more than 2.5 s went unattended.
    return result == CURLE_OPERATION_TIMEDOUT &&
           m_unattended * limits::StallShareForgiven > elapsed(CURLINFO_TOTAL_TIME_T);
}

std::string Transfer::failure(CURLcode result) const
{
    // The flag comes first because libcurl reports a body stopped by write() as a mere write
    // error.
    if (m_tooLarge || result == CURLE_FILESIZE_EXCEEDED)
        return "超过 " + sizeText(m_maxBodyBytes);
    return curlReason(result);
}

std::string Transfer::libcurlWords(CURLcode result) const
{
    // The buffer starts zeroed, so an empty one means libcurl gave no detail and its general text
    // for the code is used.
    if (m_error[0] != '\0')
        return m_error.data();
    return curl_easy_strerror(result);
}

// Knows only the code, not the size bound; for a Transfer's result, failure() is the one to call.
std::string curlReason(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return "无法解析主机名";
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "无法解析代理的主机名";
    case CURLE_COULDNT_CONNECT:
        return "无法连接";
    case CURLE_OPERATION_TIMEDOUT:
        return "超时";
    case CURLE_SSL_CONNECT_ERROR:
        return "TLS 连接失败";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
        return "证书验证失败";
    case CURLE_TOO_MANY_REDIRECTS:
        return "重定向次数过多";
    case CURLE_GOT_NOTHING:
        return "服务器没有应答";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        return "连接中断";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "应答不是 HTTP";
    default:
        return "获取失败（" + std::string(curl_easy_strerror(code)) + "）";
    }
}

} // namespace tessivar::service
