#pragma once

#include "ProxyTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The sources file: where candidates come from, as the user writes it.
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

} // namespace tessivar::service
