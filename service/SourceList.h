#pragma once

#include "ProxyTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where candidates come from, and what a fetched list yields.
namespace tessivar::service {

// One line of a sources file: `URL [URL ...] [http|https|socks4|socks5]`; `#` starts a comment.
// The URLs are places of the same list, tried in order until one answers; the first one names
// the source.
struct SourceSpec
{
    std::string url;
    std::optional<ProxyType> label;          // the type of every candidate the source lists
    std::vector<std::string> alternatives{}; // after url, in the order they are tried

    // url, then the alternatives.
    std::vector<std::string> urls() const;

    friend bool operator==(const SourceSpec&, const SourceSpec&) = default;
};

// Parses a sources file; throws std::runtime_error naming the line for a line that is not a
// source (a URL that is not http:// or https://, an unknown label, words after the label).
std::vector<SourceSpec> parseSources(std::string_view text);

// The built-in sources: maintained public plain-text lists (the README names them).
const std::vector<SourceSpec>& defaultSources();

// Takes what looks like ip:port from any line of a fetched list (lists mix in headers, HTML,
// flags and junk). A scheme prefix (`socks5://1.2.3.4:1080`, `http://...`) gives the type; else
// the source's label does; else the candidate is tried as each of the four types. Invalid
// addresses and ports outside 1..65535 are dropped; the result holds no duplicates. Reading stops
// once `max` distinct candidates are found, so a huge list costs no more than its first `max`.
std::vector<Candidate> extractCandidates(std::string_view text, std::optional<ProxyType> label,
                                         std::size_t max = SIZE_MAX);

} // namespace tessivar::service
