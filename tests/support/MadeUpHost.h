#pragma once

#include <string>
#include <string_view>

namespace tessivar::test {

// A made-up host name that never leaves this machine: its first label is longer than the 63
// characters a name server takes, so the system's resolver gives up on it without sending a
// query, as if nobody knew it. Fake proxies still know it by name when told to. `what` tells
// the names of one test apart.
inline std::string madeUpHost(std::string_view what)
{
    return std::string(what) + "-" + std::string(64, 'x') + ".tessivar.test";
}

} // namespace tessivar::test
