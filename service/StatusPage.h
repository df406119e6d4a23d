#pragma once

#include <string>

// The status page (Simplified Chinese, inline SVG, no script) and the same figures as JSON, both
// rendered once per snapshot. Every text that came from outside (a source's URL, an error) is
// escaped for where it lands.
namespace tessivar::service {

class ListSnapshot;

std::string renderStatusPage(const ListSnapshot& snapshot);
std::string renderStatusJson(const ListSnapshot& snapshot);

} // namespace tessivar::service
