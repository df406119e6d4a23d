#pragma once

#include "CountryDatabase.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// How far two country databases agree on a set of addresses: how many each resolves to a
// country, and, of those both resolve, how many to the same one. The renewal asks it before a
// download replaces the database in use; the agreement tool prints it by country pair.
namespace tessivar::service {

struct CountryAgreement
{
    std::size_t addresses = 0;
    std::size_t resolvedFirst = 0;
    std::size_t resolvedSecond = 0;
    std::size_t bothResolved = 0;
    std::size_t agreeing = 0; // of bothResolved
    // How many addresses each pair of answers had, the first database's answer first; an address a
    // database does not resolve counts under "".
    std::map<std::pair<std::string, std::string>, std::size_t> pairs;
};

CountryAgreement compareCountries(const CountryDatabase& first, const CountryDatabase& second,
                                  const std::vector<std::string>& addresses);

// The address of the fixed address-space sample in the IPv4 block `block` (its first
// limits::DatabaseSpaceSampleBits bits): always the same one, at a spot within the block that
// differs from block to block, so that no sub-range everyone keeps special (.0, .1, .255) stands
// for all of them.
std::uint32_t spaceSampleAddress(std::uint32_t block);
// The two databases compared on one address of every block of the IPv4 address space: a sample
// that does not depend on what the sources list, so that no list can steer it.
CountryAgreement compareAddressSpace(const CountryDatabase& first, const CountryDatabase& second);

// "12.5%": part of whole, to a tenth of a percent; "-" when whole is 0.
std::string percentText(std::size_t part, std::size_t whole);

enum class SampleKind
{
    AddressSpace, // compareAddressSpace
    Candidates,   // the stored candidates' addresses, spread over their sources
};

// Why `fresh` (second) must not replace `inUse` (first), in Chinese, given how they agree on one
// sample; nothing when it may. The download must resolve some address of it; resolve a share
// not lower than the one in use by more than limits::DatabaseResolvedDropMost points; keep at
// least limits::DatabaseCountryKeptLeast percent of the addresses the one in use places in any
// country it places limits::DatabaseShareLeast of them in (no country may vanish or move
// wholesale); and, when both resolve that many, give the same country for at least
// limits::DatabaseAgreementLeast percent of them.
std::optional<std::string> refusalOf(const CountryAgreement& agreement, SampleKind kind);

} // namespace tessivar::service
