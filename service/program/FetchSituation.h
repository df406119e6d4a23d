#pragma once

#include "FetchProxy.h"

#include <filesystem>
#include <string>

// What a source's fetch depends on besides the source itself, as one short text that two starts
// compare: the fetch proxy in use, the bytes of the settings file, and the machine's network as
// its interfaces' addresses, its default routes and its resolver's configuration show it. A
// failure stored under another situation says nothing of this one.
namespace tessivar::service {

std::string fetchSituation(const std::string& configuredProxy, const FetchProxyInUse& proxy,
                           const std::filesystem::path& configFile);

} // namespace tessivar::service
