#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// An MMDB country database (libmaxminddb): records keyed `country_code` (the default database)
// or `country.iso_code` (GeoLite2, DB-IP). Read-only and safe to share between threads.
namespace tessivar::service {

class CountryDatabase final
{
public:
    // Throws std::runtime_error naming the file when it cannot be read or is not a valid MMDB.
    explicit CountryDatabase(const std::filesystem::path& file);
    ~CountryDatabase();
    CountryDatabase(const CountryDatabase&) = delete;
    CountryDatabase& operator=(const CountryDatabase&) = delete;

    // The two upper-case letters of the address's country, or nothing when the address is not
    // in the database or not an address.
    std::optional<std::string> countryOf(std::string_view address) const;

    // When the database was built (its metadata's build epoch).
    std::chrono::sys_seconds buildTime() const;
    const std::filesystem::path& file() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tessivar::service
