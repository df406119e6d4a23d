#include "CheckProof.h"

#include "AsciiText.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace tessivar::service {

JudgeSecret JudgeSecret::random()
{
    std::string key(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
        throw std::runtime_error("no random bytes for the judge's secret");
    return JudgeSecret(std::move(key));
}

JudgeSecret JudgeSecret::fromText(std::string_view text)
{
    return JudgeSecret(std::string(text));
}

std::string JudgeSecret::prove(std::string_view token, std::string_view caller) const
{
    std::string message;
    message.reserve(token.size() + 1 + caller.size());
    message.append(token).append(" ").append(caller);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), m_key.data(), static_cast<int>(m_key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
              &length))
        throw std::runtime_error("HMAC-SHA256 failed");
    return hexText(digest, length);
}

bool JudgeSecret::verifies(std::string_view proof, std::string_view token,
                           std::string_view caller) const
{
    if (token.empty())
        return false;
    const std::string expected = prove(token, caller);
    // CONSTANT TIME, and it must stay so: a comparison that stops at the first byte that differs
    // (==, memcmp, std::equal) tells a proxy by its timing how much of a forged proof is right,
    // and lets it build one byte by byte. No functional test can see the difference; keep
    // CRYPTO_memcmp. The length is not secret (every proof is 64 hex digits).
    return proof.size() == expected.size() &&
           CRYPTO_memcmp(proof.data(), expected.data(), expected.size()) == 0;
}

} // namespace tessivar::service
