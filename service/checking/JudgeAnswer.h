#pragma once

#include "CheckProof.h"
#include "ProxyTypes.h"
#include "TargetProfile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What a judge answered, read the same way whatever its format. No network here: the checker
// builds on it, and its tests feed it bytes. The proof an answer carries is CheckProof's.
//
// Three formats are told apart by the answer itself:
//   Echo             line 1 the caller's address, then `Name: value` lines (our own /judge; a
//                    plain-address service is this format with no header lines)
//   EnvironmentDump  `NAME = value` lines, the caller in REMOTE_ADDR and each request header as
//                    HTTP_<NAME>, possibly inside an HTML <pre>
//   Json             an object with the caller in "origin" ("a, b" when a proxy forwarded) or
//                    "ip", and the request headers in "headers"
namespace tessivar::service {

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

} // namespace tessivar::service
