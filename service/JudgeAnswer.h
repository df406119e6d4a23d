#pragma once

#include "ProxyTypes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What a judge answered, read the same way whatever its format, and the proof that an answer
// came from a judge that holds our secret. No network here: the checker and the /judge page both
// build on it, and its tests feed it bytes.
//
// Three formats are told apart by the answer itself:
//   Echo             line 1 the caller's address, then `Name: value` lines (our own /judge; a
//                    plain-address service is this format with no header lines)
//   EnvironmentDump  `NAME = value` lines, the caller in REMOTE_ADDR and each request header as
//                    HTTP_<NAME>, possibly inside an HTML <pre>
//   Json             an object with the caller in "origin" ("a, b" when a proxy forwarded) or
//                    "ip", and the request headers in "headers"
namespace tessivar::service {

// The request header that carries a check's token, and the answer line that proves it.
inline constexpr std::string_view TokenHeader = "X-Tessivar-Check";
inline constexpr std::string_view ProofHeader = "X-Tessivar-Proof";

enum class JudgeFormat : std::uint8_t
{
    Echo,
    EnvironmentDump,
    Json
};
// "echo", "environment", "json".
std::string_view judgeFormatName(JudgeFormat format);

struct JudgeAnswer
{
    JudgeFormat format = JudgeFormat::Echo;
    // The address the request reached the judge from (the last of a forwarded chain).
    std::string caller;
    // Everything the judge said about the caller, as it said it ("a, b" included).
    std::string callerText;
    // Request headers as the judge saw them: names in lower case with `-` between words.
    std::vector<std::pair<std::string, std::string>> headers;
    // The judge's X-Tessivar-Proof line, empty without one.
    std::string proof;

    // The value of the first header of that name (lower case), if any.
    std::optional<std::string_view> header(std::string_view lowerName) const;
    bool carriesToken(std::string_view token) const;
};

// Nothing when the body is in none of the formats or names no caller address.
std::optional<JudgeAnswer> readJudgeAnswer(std::string_view body);

// How much of the caller the proxy gave away, judged from an echo that carried this check's
// token: transparent when our own address shows anywhere in it (the Host header aside, which
// names the judge), anonymous when a header admits to a proxy, elite otherwise.
Anonymity anonymityFrom(const JudgeAnswer& answer, std::string_view ownAddress);

// Whether text is an IPv4 or IPv6 address literal.
bool isIpAddress(std::string_view text);

// Whether `address` occurs in `text` as a whole address, not as part of a longer one
// ("127.0.0.1" is not in "127.0.0.10"). An IPv4 address may be followed by ":port".
bool containsWholeAddress(std::string_view text, std::string_view address);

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
    // Compares in constant time.
    bool verifies(std::string_view proof, std::string_view token, std::string_view caller) const;

private:
    explicit JudgeSecret(std::string key) : m_key(std::move(key)) {}
    std::string m_key;
};

} // namespace tessivar::service
