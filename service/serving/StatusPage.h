#pragma once

#include "ListSnapshot.h"

#include <string>
#include <string_view>

// The status page (Simplified Chinese, inline SVG, no script) and the same figures as JSON, both
// rendered once per snapshot, when the front end takes it. Every text that came from outside (a
// source's URL, an error) is escaped for where it lands.
namespace tessivar::service {

std::string renderStatusPage(const ListSnapshot& snapshot);
std::string renderStatusJson(const ListSnapshot& snapshot);

// A source's URL as the status page and status.json show it: enough of it to tell two sources on
// one host apart (host, port, path and query), without what may hold a key. The page is public:
// the user name and password are left out, and so is the value of every query parameter named
// like a secret (`key=…`).
std::string shownSourceAddress(std::string_view url);

} // namespace tessivar::service
