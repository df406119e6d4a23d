#include "TlsCheck.h"

#include "CheckRequests.h"

#include <fstream>
#include <iterator>
#include <openssl/ssl.h>
#include <string_view>
#include <system_error>
#include <utility>

namespace tessivar::service {

namespace {

// libcurl hands every connection the one session object it caches, and OpenSSL marks a session
// unusable for good when a connection that holds it ends badly. One such check spoiled the
// cached session for the checks after it: a fifth of the handshakes with the target were full
// ones. Each connection resumes from a copy of its own instead.
void resumeFromACopy(const SSL* constSsl, int where, int)
{
    if (!(where & SSL_CB_HANDSHAKE_START))
        return;
    SSL* ssl = const_cast<SSL*>(constSsl); // the callback's signature only; OpenSSL's own
    if (SSL_SESSION* shared = SSL_get_session(ssl)) {
        if (SSL_SESSION* own = SSL_SESSION_dup(shared)) {
            SSL_set_session(ssl, own);
            SSL_SESSION_free(own);
        }
    }
}

CURLcode resumeFromCopies(CURL*, void* context, void*)
{
    SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(context), &resumeFromACopy);
    return CURLE_OK;
}

// Whether libcurl speaks TLS through OpenSSL, whose context resumeFromCopies is given.
bool curlUsesOpenSsl()
{
    static const bool openSsl = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info && info->ssl_version &&
               std::string_view(info->ssl_version).substr(0, 8) == "OpenSSL/";
    }();
    return openSsl;
}

// Why the TLS target, asked directly, cannot vouch for tunnels: the status page and the log say
// it to a person deciding whether to trust the https lists.
std::string tlsTargetProblem(const Transfer& transfer, CURLcode result)
{
    switch (result) {
    case CURLE_PEER_FAILED_VERIFICATION: {
        // The chain's verdict. libcurl checks the name itself, after a sound chain, and marks a
        // mismatch as unspecified (OpenSSL's code 1).
        long verdict = X509_V_OK;
        curl_easy_getinfo(transfer.easy(), CURLINFO_SSL_VERIFYRESULT, &verdict);
        switch (verdict) {
        case X509_V_OK:
        case X509_V_ERR_UNSPECIFIED:
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "证书上的名称与地址不符";
        default:
            return "证书不受信任";
        }
    }
    case CURLE_SSL_CONNECT_ERROR:
        return "TLS 握手失败";
    case CURLE_COULDNT_RESOLVE_HOST:
        return "找不到主机";
    case CURLE_COULDNT_CONNECT:
        return "无法连接";
    case CURLE_OPERATION_TIMEDOUT:
        return "超时未应答";
    default:
        return "连接失败：" + transfer.failure(result);
    }
}

} // namespace

TlsAnchors::TlsAnchors(const std::string& caFile)
{
    if (caFile.empty())
        return;
    std::string pem;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    for (const char* file : {info ? info->cainfo : nullptr, caFile.c_str()}) {
        if (!file)
            continue;
        std::ifstream in(file, std::ios::binary);
        pem.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        pem += '\n';
    }
    try {
        m_bundle.emplace("tessivar-check-anchors", pem);
    } catch (const std::system_error&) {
        // The CA file is then given to libcurl as it is.
    }
}

const std::string& TlsAnchors::path() const
{
    static const std::string none;
    return m_bundle ? m_bundle->path() : none;
}

TlsCheck::TlsCheck(TransferLoop& loop, std::shared_ptr<const CheckSettings> settings,
                   FetchProxyInUse fetchRoute)
    : m_loop(loop), m_settings(std::move(settings)), m_fetchRoute(std::move(fetchRoute)),
      m_url(m_settings->tlsUrl), m_named(hostIsNamed(m_url)), m_anchors(m_settings->caFile),
      // Used blindly until the first profile, as the first judge is: a certificate that fails
      // verification is blamed on a proxy only once the target has been asked directly.
      m_health(
          set(), "TLS 检查目标 " + m_url,
          [this](TargetHealth::ProbeEnded ended) { probe(std::move(ended)); },
          [settings = m_settings.get()] { return settings->monotonicNow(); }, m_settings->log)
{
}

void TlsCheck::trust(Transfer& transfer) const
{
    CURL* e = transfer.easy();
    // Anchors from one bundle file alone let libcurl keep them parsed from one connection to
    // the next; with a folder of them it parses the whole bundle for every check, which cost
    // more than the handshake itself.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    if (!m_anchors.path().empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, m_anchors.path().c_str());
    } else if (!m_settings->caFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, m_settings->caFile.c_str());
        if (const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
            info && info->capath)
            curl_easy_setopt(e, CURLOPT_CAPATH, info->capath);
    }
    // Resuming a session the target gave an earlier check spares its certificate chain being
    // sent, parsed and verified again. A proxy that intercepts cannot resume a session it never
    // held the keys of: it must show a certificate, which is verified.
    curl_easy_setopt(e, CURLOPT_SHARE, m_loop.tlsSessions());
    if (curlUsesOpenSsl())
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &resumeFromCopies);
}

std::shared_ptr<Transfer> TlsCheck::requestWithout(bool throughFetchProxy) const
{
    auto transfer = checkRequest(m_url, *m_settings, {});
    trust(*transfer);
    routeWithout(*transfer, throughFetchProxy, *m_settings);
    return transfer;
}

std::shared_ptr<Transfer> TlsCheck::requestThrough(const Candidate& candidate) const
{
    auto transfer = checkRequest(m_url, *m_settings, {});
    trust(*transfer);
    // An HTTP proxy is asked for a tunnel as a CONNECT one is: through either, TLS reaches the
    // target itself.
    routeThrough(*transfer, candidate, m_named,
                 candidate.type == ProxyType::Http || candidate.type == ProxyType::ConnectTunnel);
    return transfer;
}

void TlsCheck::profile(Profiled done)
{
    if (!set())
        return;
    auto self = shared_from_this();
    reachTarget(
        m_loop, m_fetchRoute, m_url,
        [self](bool throughFetchProxy, const std::string&) {
            return self->requestWithout(throughFetchProxy);
        },
        false, &tlsTargetProblem,
        [done = std::move(done)](std::optional<JudgeAnswer> answer, std::string,
                                 std::string failure, bool throughFetchProxy) {
            done(answer.has_value(), std::move(failure), throughFetchProxy);
        });
}

void TlsCheck::use(const TargetProfile& profile)
{
    m_health.newRound(profile.tlsChecked && profile.tlsAnswered);
    m_throughFetchProxy = profile.tlsThroughFetchProxy;
}

void TlsCheck::askHealth(Clock::Monotonic since, std::function<void(bool)> answer)
{
    m_health.ask(since, std::move(answer));
}

void TlsCheck::probe(TargetHealth::ProbeEnded ended)
{
    auto self = shared_from_this();
    askTarget(
        m_loop,
        [self](bool throughFetchProxy, const std::string&) {
            return self->requestWithout(throughFetchProxy);
        },
        false, m_throughFetchProxy, &tlsTargetProblem,
        [ended = std::move(ended)](std::optional<JudgeAnswer> answer, std::string,
                                   std::string failure, bool) {
            ended(answer.has_value(), failure.empty() ? "令牌或证明没有返回" : failure);
        });
}

} // namespace tessivar::service
