#pragma once

#include <string>
#include <string_view>

// The proof that a judge's answer came from a judge holding our secret: the header that carries a
// check's token out, the answer line that proves it, and the secret that makes and verifies the
// proof. The checker verifies proofs; the service's own /judge makes them. No network here.
namespace tessivar::service {

// The request header that carries a check's token, and the answer line that proves it.
inline constexpr std::string_view TokenHeader = "X-Tessivar-Check";
inline constexpr std::string_view ProofHeader = "X-Tessivar-Proof";

// The key of the judge's proof: HMAC-SHA256 over the token and the caller's address, so that a
// proxy can neither make a proof for a token it saw nor move a real one to another address.
class JudgeSecret final
{
public:
    // 32 bytes from the system's random source: a secret for this process alone.
    static JudgeSecret random();
    // A secret shared by several services (--judge-secret): its bytes are the key.
    static JudgeSecret fromText(std::string_view text);

    // Hex HMAC-SHA256 of "<token> <caller>".
    std::string prove(std::string_view token, std::string_view caller) const;
    // Whether proof is prove(token, caller). Compares in constant time, and must: see the
    // comparison in CheckProof.cpp and CONTRIBUTING.md.
    bool verifies(std::string_view proof, std::string_view token, std::string_view caller) const;

private:
    explicit JudgeSecret(std::string key) : m_key(std::move(key)) {}
    std::string m_key;
};

} // namespace tessivar::service
