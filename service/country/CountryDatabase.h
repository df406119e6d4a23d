#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// An MMDB country database (libmaxminddb): records keyed `country_code` (the default database)
// or `country.iso_code` (GeoLite2, DB-IP). Read-only and safe to share between threads. It reads
// from a private copy in memory, so a file rewritten or truncated underneath never reaches it.
namespace tessivar::service {

class CountryDatabase final
{
public:
    // Throws std::runtime_error naming the file when it cannot be read or is not a valid MMDB.
    explicit CountryDatabase(const std::filesystem::path& file);
    // The same from the bytes of a file (a download); `origin` names it in errors.
    CountryDatabase(std::string_view bytes, const std::string& origin);
    ~CountryDatabase();
    CountryDatabase(const CountryDatabase&) = delete;
    CountryDatabase& operator=(const CountryDatabase&) = delete;

    // The two upper-case letters of the address's country, or nothing when the address is not
    // in the database or not an address.
    std::optional<std::string> countryOf(std::string_view address) const;
    // The same for an IPv4 address as a number (0x7f000001 is 127.0.0.1), with no text to read:
    // a download is tried on tens of thousands of these before it is taken.
    std::optional<std::string> countryOfIpv4(std::uint32_t address) const;

    // When the database was built (its metadata's build epoch).
    std::chrono::sys_seconds buildTime() const;
    // Whether it is a country database at all: its type says so, or it knows the country of
    // well-known public addresses.
    bool isCountryDatabase() const;
    const std::filesystem::path& file() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tessivar::service
