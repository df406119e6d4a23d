#pragma once

#include <optional>
#include <string>
#include <string_view>

// The --proxy-list-address option that the window and tessivar-search both take: its name, help
// and default, and the check of its value, made before any search so that a malformed address
// is a usage error rather than a failed fetch.
namespace tessivar::proxyListAddressOption {

inline constexpr std::string_view Name = "proxy-list-address";
inline constexpr std::string_view ValueName = "URL";
inline constexpr std::string_view Description = "代理列表服务的基础地址，其后接国家代码";

// The usage error for an address that cannot be used, quoting it as given, in Chinese; nothing
// for one that can.
std::optional<std::string> usageError(const std::string& address);

} // namespace tessivar::proxyListAddressOption
