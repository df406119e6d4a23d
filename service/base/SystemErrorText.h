#pragma once

#include <string>

namespace tessivar::service {

// What a system error number means, in Chinese, for the service's messages and log: the errors
// a user meets and can act on (a missing file, a full disk, an address in use ...); any other
// as the system words it.
std::string systemErrorText(int error);

} // namespace tessivar::service
