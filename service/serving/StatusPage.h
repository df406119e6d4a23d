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

// A source's URL as the status page and status.json show it: its host and path, nothing else.
// The page is public, and a source's query string, user name or password may hold a key.
std::string shownSourceAddress(std::string_view url);

} // namespace tessivar::service
