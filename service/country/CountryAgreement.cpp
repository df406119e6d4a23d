#include "CountryAgreement.h"

#include "ServiceLimits.h"

#include <cstdio>

namespace tessivar::service {

CountryAgreement compareCountries(const CountryDatabase& first, const CountryDatabase& second,
                                  const std::vector<std::string>& addresses)
{
    CountryAgreement result;
    result.addresses = addresses.size();
    for (const std::string& address : addresses) {
        const std::optional<std::string> a = first.countryOf(address);
        const std::optional<std::string> b = second.countryOf(address);
        result.resolvedFirst += a ? 1 : 0;
        result.resolvedSecond += b ? 1 : 0;
        if (a && b) {
            ++result.bothResolved;
            result.agreeing += *a == *b ? 1 : 0;
        }
        ++result.pairs[{a.value_or(""), b.value_or("")}];
    }
    return result;
}

std::string percentText(std::size_t part, std::size_t whole)
{
    if (whole == 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%",
                  100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

std::optional<std::string> refusalOf(const CountryAgreement& a)
{
    const std::string sampled = "（抽查了 " + std::to_string(a.addresses) + " 个候选地址）";
    if (a.resolvedSecond == 0)
        return "下载的数据库查不出任何候选地址的国家" + sampled;
    // In whole numbers: resolvedSecond / n >= resolvedFirst / n - drop / 100.
    if (a.resolvedSecond * 100 + limits::DatabaseResolvedDropMost * a.addresses <
        a.resolvedFirst * 100)
        return "下载的数据库只查得出 " + percentText(a.resolvedSecond, a.addresses) +
               " 的候选地址的国家，比正在使用的 " + percentText(a.resolvedFirst, a.addresses) +
               " 低了超过 " + std::to_string(limits::DatabaseResolvedDropMost) + " 个百分点" +
               sampled;
    if (a.agreeing * 100 < limits::DatabaseAgreementLeast * a.bothResolved)
        return "在两个数据库都查得出国家的 " + std::to_string(a.bothResolved) +
               " 个候选地址中，下载的数据库只有 " + percentText(a.agreeing, a.bothResolved) +
               " 与正在使用的一致，低于 " + std::to_string(limits::DatabaseAgreementLeast) + "%" +
               sampled;
    return std::nullopt;
}

} // namespace tessivar::service
