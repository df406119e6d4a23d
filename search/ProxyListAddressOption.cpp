/*
 * Turns the address parser's verdict into a Chinese usage error: usageError asks HttpAddress for a
 * problem, and chineseReason translates it through a fixed table.
 */
#include "ProxyListAddressOption.h"

#include "HttpAddress.h"

#include <string_view>
#include <utility>

namespace tessivar::proxyListAddressOption {

namespace {

// The address parser's reasons, in the words of the usage error.
std::string_view chineseReason(std::string_view problem)
{
    // Keys are compared whole, byte for byte, so rewording a reason in the parser without changing
    // it here loses its translation.
    static constexpr std::pair<std::string_view, std::string_view> Reasons[] = {
        {"only http:// addresses are supported", "只支持 http:// 地址"},
        {"it contains blanks or control characters", "地址中有空白或控制字符"},
        {"credentials in the address are not supported", "地址中不能带用户名和密码"},
        {"unterminated IPv6 address", "IPv6 地址缺少 ]"},
        {"unexpected text after the host", "主机后面有多余的文字"},
        {"the host is missing", "缺少主机"},
        {"the port is not a number", "端口不是数字"},
        {"the port is out of range", "端口超出范围"},
    };
    for (const auto& [english, chinese] : Reasons) {
        if (problem == english)
            return chinese;
    }
    // An unlisted reason passes through as it came; the result then views the caller's string,
    // which must outlive it.
    return problem;
}

} // namespace

std::optional<std::string> usageError(const std::string& address)
{
    const std::optional<std::string> problem = HttpAddress::problemWith(address);
    if (!problem)
        return std::nullopt;
    return "--" + std::string(Name) + " 的值 \"" + address + "\" 无效：" +
           std::string(chineseReason(*problem));
}

} // namespace tessivar::proxyListAddressOption
