#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What asking the check targets directly showed, once per round: the checker judges by it, and
// the status page and the empty answers show it. Plain data, so that whoever shows it needs
// nothing of the checker.
namespace tessivar::service {

// The shape of a judge's answer (JudgeAnswer.h reads each).
enum class JudgeFormat : std::uint8_t
{
    Echo,
    EnvironmentDump,
    Json
};

// "echo", "environment", "json".
inline std::string_view judgeFormatName(JudgeFormat format)
{
    switch (format) {
    case JudgeFormat::Echo:
        return "echo";
    case JudgeFormat::EnvironmentDump:
        return "environment";
    case JudgeFormat::Json:
        return "json";
    }
    return "echo";
}

// What a direct request to one judge showed.
struct JudgeProfile
{
    std::string url;
    bool answered = false;  // with status 200 and an address, in a format of a judge
    std::string ownAddress; // how the judge sees the service
    JudgeFormat format = JudgeFormat::Echo;
    bool showsHeaders = false;  // its answer lists request headers at all
    bool echoesHeaders = false; // the token header came back
    bool proves = false;        // with a proof our secret verifies
    std::string failure;        // why not, when !answered
    // It answered only through the fetch proxy, and is asked that way.
    bool throughFetchProxy = false;
};

// What this round's direct requests showed: every judge, and the TLS target.
struct TargetProfile
{
    std::vector<JudgeProfile> judges;
    bool tlsChecked = false;  // a TLS target is set
    bool tlsAnswered = false; // it answered directly with an address
    std::string tlsFailure;   // why not, in Chinese (it is shown as the HTTPS check's state)
    // The TLS target answered only through the fetch proxy.
    bool tlsThroughFetchProxy = false;
    // A fetch proxy is set: a target that failed directly was asked through it.
    bool fetchProxyTried = false;

    bool anyEchoes() const
    {
        return std::any_of(judges.begin(), judges.end(),
                           [](const JudgeProfile& j) { return j.answered && j.echoesHeaders; });
    }
};

} // namespace tessivar::service
