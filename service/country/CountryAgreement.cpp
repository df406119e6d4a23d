/*
 * Compares the country answers of two databases over a sample and decides whether the second may
 * replace the first. compareCountries takes its sample from a list, compareAddressSpace from
 * computed addresses; both fill a CountryAgreement whose totals and pair counts refusalOf then
 * reads. The decisions are made on whole-number counts, and percentText serves the messages alone.
 */
#include "CountryAgreement.h"

#include "ServiceLimits.h"

#include <cstdio>
#include <unordered_map>

namespace tessivar::service {

namespace {

// Counts one address's pair of answers.
void count(CountryAgreement& result, const std::optional<std::string>& a,
           const std::optional<std::string>& b)
{
    result.resolvedFirst += a ? 1 : 0;
    result.resolvedSecond += b ? 1 : 0;
    if (a && b) {
        ++result.bothResolved;
        result.agreeing += *a == *b ? 1 : 0;
    }
}

// A country code ("" or two letters) as two bytes, and back: the address space's tens of
// thousands of pairs are counted without a string each.
std::uint16_t packed(const std::optional<std::string>& code)
{
    // "US" becomes 0x5553. A present code must hold two characters, as countryCode ensures. Going
    // through unsigned char keeps a negative char from filling the high byte with sign bits, and
    // no pair of letters packs to 0, which leaves 0 free for an unresolved address.
    return code ? static_cast<std::uint16_t>((static_cast<unsigned char>((*code)[0]) << 8) |
                                             static_cast<unsigned char>((*code)[1]))
                : 0;
}

std::string unpacked(std::uint16_t code)
{
    if (code == 0)
        return {};
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

} // namespace

CountryAgreement compareCountries(const CountryDatabase& first, const CountryDatabase& second,
                                  const std::vector<std::string>& addresses)
{
    CountryAgreement result;
    result.addresses = addresses.size();
    // An address listed twice is counted twice, and text that neither database can look up lands
    // under the pair of empty strings.
    for (const std::string& address : addresses) {
        const std::optional<std::string> a = first.countryOf(address);
        const std::optional<std::string> b = second.countryOf(address);
        count(result, a, b);
        ++result.pairs[{a.value_or(""), b.value_or("")}];
    }
    return result;
}

std::uint32_t spaceSampleAddress(std::uint32_t block)
{
    constexpr unsigned HostBits = 32 - limits::DatabaseSpaceSampleBits;
    // A multiplicative hash of the block: fixed, and scattered over the block's range.
    const std::uint32_t spot = (block * 0x9e3779b1u) >> limits::DatabaseSpaceSampleBits;
    // The block number fills the high bits and the spot the low ones, so the address cannot leave
    // its block. Were the sample 16 bits, block 1 would hash to 0x9e3779b1, give the spot 0x9e37
    // and so the address 0.1.158.55.
    return (block << HostBits) | (spot & ((std::uint32_t{1} << HostBits) - 1));
}

CountryAgreement compareAddressSpace(const CountryDatabase& first, const CountryDatabase& second)
{
    constexpr std::uint32_t Blocks = std::uint32_t{1} << limits::DatabaseSpaceSampleBits;
    CountryAgreement result;
    result.addresses = Blocks;
    std::unordered_map<std::uint32_t, std::size_t> pairs;
    for (std::uint32_t block = 0; block < Blocks; ++block) {
        const std::uint32_t address = spaceSampleAddress(block);
        const std::optional<std::string> a = first.countryOfIpv4(address);
        const std::optional<std::string> b = second.countryOfIpv4(address);
        count(result, a, b);
        // The first database's code sits in the high half and the second's in the low: US against
        // DE is 0x55534445. The loop below splits the key in the same order.
        ++pairs[(std::uint32_t{packed(a)} << 16) | packed(b)];
    }
    for (const auto& [key, n] : pairs)
        result.pairs[{unpacked(static_cast<std::uint16_t>(key >> 16)),
                      unpacked(static_cast<std::uint16_t>(key & 0xffff))}] = n;
    return result;
}

std::string percentText(std::size_t part, std::size_t whole)
{
    if (whole == 0)
        return "-";
    char text[32];
    // Rounded for reading: 7999 of 10000 prints as 80.0%, though the whole-number tests in
    // refusalOf would find it below 80.
    std::snprintf(text, sizeof text, "%.1f%%",
                  100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

namespace {

// A country the one in use places enough sampled addresses in, of which the download keeps
// fewer than its share: the one that lost the largest part (the first by code among equals).
struct Moved
{
    std::string country;
    std::size_t sampled = 0;
    std::size_t kept = 0;
    std::string mostlyTo; // where most of the rest went; "" when the download places them nowhere
};

std::optional<Moved> movedCountry(const CountryAgreement& a)
{
    std::map<std::string, Moved> byCountry;
    for (const auto& [pair, n] : a.pairs) {
        if (pair.first.empty())
            continue;
        Moved& m = byCountry[pair.first];
        m.sampled += n;
        if (pair.second == pair.first)
            m.kept += n;
    }
    std::optional<Moved> worst;
    for (auto& [country, m] : byCountry) {
        // A country with few sampled addresses is passed over, since a handful of changed answers
        // would already be a large share of it.
        if (m.sampled < limits::DatabaseShareLeast ||
            m.kept * 100 >= limits::DatabaseCountryKeptLeast * m.sampled)
            continue;
        // In whole numbers: kept / sampled < worst's kept / worst's sampled.
        if (!worst || m.kept * worst->sampled < worst->kept * m.sampled) {
            m.country = country;
            worst = m;
        }
    }
    if (!worst)
        return std::nullopt;
    std::size_t most = 0;
    // The empty string sorts before any code, so when as many addresses became unresolved as went
    // to one country, mostlyTo stays empty.
    for (const auto& [pair, n] : a.pairs)
        if (pair.first == worst->country && pair.second != pair.first && n > most) {
            most = n;
            worst->mostlyTo = pair.second;
        }
    return worst;
}

} // namespace

std::optional<std::string> refusalOf(const CountryAgreement& a, SampleKind kind)
{
    const bool space = kind == SampleKind::AddressSpace;
    const std::string what = space ? "抽样地址" : "候选地址";
    const std::string sampled =
        space ? "（按每个 /" + std::to_string(limits::DatabaseSpaceSampleBits) +
                    " 一个地址抽查了 " + std::to_string(a.addresses) + " 个地址）"
              : "（按来源分摊抽查了 " + std::to_string(a.addresses) + " 个候选地址）";
    // An empty sample is refused here too, since nothing in it resolved; the percentages below
    // therefore have a whole above zero.
    if (a.resolvedSecond == 0)
        return "下载的数据库查不出任何" + what + "的国家" + sampled;
    // In whole numbers: resolvedSecond / n >= resolvedFirst / n - drop / 100.
    if (a.resolvedSecond * 100 + limits::DatabaseResolvedDropMost * a.addresses <
        a.resolvedFirst * 100)
        return "下载的数据库只查得出 " + percentText(a.resolvedSecond, a.addresses) + " 的" + what +
               "的国家，比正在使用的 " + percentText(a.resolvedFirst, a.addresses) + " 低了超过 " +
               std::to_string(limits::DatabaseResolvedDropMost) + " 个百分点" + sampled;
    if (const auto moved = movedCountry(a))
        return "正在使用的数据库查为 " + moved->country + " 的 " + std::to_string(moved->sampled) +
               " 个" + what + "中，下载的数据库只有 " + std::to_string(moved->kept) + " 个仍查为 " +
               moved->country +
               (moved->mostlyTo.empty() ? "（其余多数查不出国家）"
                                        : "（其余多数查为 " + moved->mostlyTo + "）") +
               "，少于 " + std::to_string(limits::DatabaseCountryKeptLeast) + "%" + sampled;
    // Overall agreement comes after the per-country test, so a country that moved is named in the
    // message rather than hidden in a total.
    if (a.bothResolved >= limits::DatabaseShareLeast &&
        a.agreeing * 100 < limits::DatabaseAgreementLeast * a.bothResolved)
        return "在两个数据库都查得出国家的 " + std::to_string(a.bothResolved) + " 个" + what +
               "中，下载的数据库只有 " + percentText(a.agreeing, a.bothResolved) +
               " 与正在使用的一致，低于 " + std::to_string(limits::DatabaseAgreementLeast) + "%" +
               sampled;
    return std::nullopt;
}

} // namespace tessivar::service
