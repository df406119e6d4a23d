#include "ProxyListAddressOption.h"

#include "HttpAddress.h"

namespace tessivar::proxyListAddressOption {

std::optional<std::string> usageError(const std::string& address)
{
    const std::optional<std::string> problem = HttpAddress::problemWith(address);
    if (!problem)
        return std::nullopt;
    return "invalid --" + std::string(Name) + " \"" + address + "\": " + *problem;
}

} // namespace tessivar::proxyListAddressOption
