#pragma once

#include "ProxyTypes.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// What a fetched list yields: its candidates, and the hash that tells when they changed.
namespace tessivar::service {

// Takes what looks like ip:port from any line of a fetched list (lists mix in headers, HTML,
// flags and junk), then what pages keep in separate fields: an address in a table cell with the
// port in the next cell of its row, and an object (JSON, or in a page's script) with the address
// under ip, host or addr and the port under port, as a number or a string. A scheme prefix
// (`socks5://1.2.3.4:1080`, `http://...`), or a cell or value of the row or object that names
// protocols ("HTTPS", "HTTP, SOCKS5"), gives the type; else the source's label does; else the
// candidate is tried as each of the four types. An anonymity a page claims is not read: the
// checks find it. Invalid addresses and ports outside 1..65535 are dropped, and so is a row or
// object without both; the result holds no duplicates. Time is linear in the text. Reading stops
// once `max` distinct candidates are found, so a huge list costs no more than its first `max`.
std::vector<Candidate> extractCandidates(std::string_view text, std::optional<ProxyType> label,
                                         std::size_t max = SIZE_MAX);

// A hash of a list of candidates, the same for the same list in the same order on every run and
// machine (a list read by extractCandidates is in canonical order): what tells that a source's
// content changed, whatever else of its page did (a date in a header, the order of its lines).
std::uint64_t candidatesHash(const std::vector<Candidate>& candidates);

} // namespace tessivar::service
