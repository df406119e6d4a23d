#pragma once

#include "CountryDatabase.h"

#include <cstddef>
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

// "12.5%": part of whole, to a tenth of a percent; "-" when whole is 0.
std::string percentText(std::size_t part, std::size_t whole);

// Why `fresh` (second) must not replace `inUse` (first), in Chinese, given how they agree on a
// sample of the candidates' addresses; nothing when it may. It must resolve some address, resolve
// a share not lower than the one in use by more than limits::DatabaseResolvedDropMost points, and
// give the same country for at least limits::DatabaseAgreementLeast percent of the addresses both
// resolve.
std::optional<std::string> refusalOf(const CountryAgreement& agreement);

} // namespace tessivar::service
