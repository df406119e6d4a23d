/*
 * Reads country codes for IP addresses from an MMDB file through libmaxminddb. The constructors
 * copy the bytes into a memory file, map it and try one lookup, throwing a runtime_error that
 * names the source if any of this fails. Afterwards countryOf and countryOfIpv4 find an entry by
 * text or by number, and both hand it to countryCode, which accepts two ASCII letters and nothing
 * else. Failed lookups come back as an empty optional, not as an exception.
 */
#include "CountryDatabase.h"

#include "AsciiText.h"
#include "MemoryFile.h"
#include "SystemErrorText.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <maxminddb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <system_error>

namespace tessivar::service {

struct CountryDatabase::Impl
{
    std::filesystem::path file;
    MMDB_s mmdb{};
    // Tells the destructor whether there is a mapping to close; it stays false when MMDB_open
    // fails.
    bool open = false;

    ~Impl()
    {
        if (open)
            MMDB_close(&mmdb);
    }

    [[noreturn]] void fail(const std::string& why) const
    {
        throw std::runtime_error(file.string() + "：" + why);
    }

    struct Lookup
    {
        bool found = false;
        MMDB_entry_s entry{};
    };

    Lookup lookup(std::string_view address) const
    {
        Lookup result;
        // The view need not end in a zero, which the library requires, so it is copied into a
        // zeroed buffer. Stopping at 63 characters leaves room for that zero, and the longest
        // plain IPv6 text is 45.
        if (address.empty() || address.size() >= 64)
            return result;
        char buffer[64] = {};
        std::memcpy(buffer, address.data(), address.size());
        int addressError = 0;
        int databaseError = MMDB_SUCCESS;
        MMDB_lookup_result_s found =
            MMDB_lookup_string(&mmdb, buffer, &addressError, &databaseError);
        // Text that is no address, a damaged database and an address without an entry all look the
        // same to the caller: not found.
        if (addressError != 0 || databaseError != MMDB_SUCCESS || !found.found_entry)
            return result;
        result.found = true;
        result.entry = found.entry;
        return result;
    }
};

namespace {

// libmaxminddb's results in the user's words; the rare rest as the library words them.
std::string mmdbErrorText(int status)
{
    switch (status) {
    case MMDB_FILE_OPEN_ERROR:
        return "无法打开";
    case MMDB_IO_ERROR:
        return "读取出错";
    case MMDB_INVALID_METADATA_ERROR:
        return "不是 MMDB 数据库，或者已损坏（元数据无效）";
    case MMDB_UNKNOWN_DATABASE_FORMAT_ERROR:
        return "不认识的数据库格式";
    case MMDB_CORRUPT_SEARCH_TREE_ERROR:
    case MMDB_INVALID_DATA_ERROR:
        return "数据库已损坏";
    case MMDB_OUT_OF_MEMORY_ERROR:
        return "内存不足";
    default:
        return MMDB_strerror(status);
    }
}

} // namespace

namespace {

// The two letters of a country in a record, keyed `country_code` (flat databases) or
// `country.iso_code` (databases shaped like the commercial ones).
std::optional<std::string> countryCode(MMDB_entry_s entry)
{
    MMDB_entry_data_s data{};
    int status = MMDB_get_value(&entry, &data, "country_code", nullptr);
    // The nested key is tried when the flat one is absent. A flat key that is present but
    // malformed is not retried; it fails the checks below.
    if (status != MMDB_SUCCESS || !data.has_data)
        status = MMDB_get_value(&entry, &data, "country", "iso_code", nullptr);
    if (status != MMDB_SUCCESS || !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING ||
        data.data_size != 2)
        return std::nullopt;
    // The library's string points into the mapping and has no terminating zero, so the length is
    // passed explicitly.
    std::string code(data.utf8_string, 2);
    for (char& c : code) {
        if (!asciiAlpha(c))
            return std::nullopt;
        // Upper case throughout lets codes from two databases be compared as plain strings: "us"
        // in one equals "US" in the other.
        c = asciiUpper(c);
    }
    return code;
}

} // namespace

namespace {

std::string readWhole(const std::filesystem::path& file)
{
    const auto fail = [&](const std::string& why) {
        throw std::runtime_error(file.string() + "：" + why);
    };
    std::error_code error;
    // Opening a directory as a stream can succeed and fail later at the read, so it is named here.
    // If is_directory itself fails it returns false, and the open below reports the trouble.
    if (std::filesystem::is_directory(file, error))
        fail(systemErrorText(EISDIR));
    std::ifstream in(file, std::ios::binary);
    if (!in)
        fail(systemErrorText(errno ? errno : ENOENT));
    std::string bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception& e) {
        fail(e.what());
    }
    if (in.bad())
        fail("无法读取");
    return bytes;
}

} // namespace

CountryDatabase::CountryDatabase(const std::filesystem::path& file)
    : CountryDatabase(readWhole(file), file.string())
{
}

CountryDatabase::CountryDatabase(std::string_view bytes, const std::string& origin)
    : m_impl(std::make_unique<Impl>())
{
    // When bytes are passed directly, origin is just a label for error messages and for file();
    // nothing is opened by that name.
    m_impl->file = origin;
    // libmaxminddb maps the file it opens; our own copy in memory is a file nobody else can
    // shorten under the mapping.
    int status = MMDB_SUCCESS;
    // Cleared so that a leftover value from earlier work is not reported as the reason for an I/O
    // error below.
    errno = 0;
    try {
        const MemoryFile copy("tessivar-country-database", bytes);
        status = MMDB_open(copy.path().c_str(), MMDB_MODE_MMAP, &m_impl->mmdb);
    } catch (const std::system_error& e) {
        m_impl->fail(systemErrorText(e.code().value()));
    } // the mapping keeps the memory
    if (status != MMDB_SUCCESS) {
        if (status == MMDB_IO_ERROR && errno != 0)
            m_impl->fail(systemErrorText(errno));
        m_impl->fail(mmdbErrorText(status));
    }
    // Set before the trial lookup: if that throws, m_impl is still destroyed, and its destructor
    // then closes the mapping.
    m_impl->open = true;
    // A damaged search tree or data section shows only in a lookup: try one now, so that a bad
    // file is refused at start and not found out at the first check.
    int addressError = 0;
    int databaseError = MMDB_SUCCESS;
    MMDB_lookup_result_s probe =
        MMDB_lookup_string(&m_impl->mmdb, "1.1.1.1", &addressError, &databaseError);
    // A missing entry for the trial address is acceptable; an error from the database is not.
    if (databaseError != MMDB_SUCCESS)
        m_impl->fail(mmdbErrorText(databaseError));
    if (probe.found_entry) {
        MMDB_entry_data_list_s* list = nullptr;
        const int dataStatus = MMDB_get_entry_data_list(&probe.entry, &list);
        // Freed before the status is examined, because fail throws and would leak the list.
        MMDB_free_entry_data_list(list);
        if (dataStatus != MMDB_SUCCESS)
            m_impl->fail(mmdbErrorText(dataStatus));
    }
}

CountryDatabase::~CountryDatabase() = default;

std::optional<std::string> CountryDatabase::countryOf(std::string_view address) const
{
    const Impl::Lookup found = m_impl->lookup(address);
    if (!found.found)
        return std::nullopt;
    return countryCode(found.entry);
}

std::optional<std::string> CountryDatabase::countryOfIpv4(std::uint32_t address) const
{
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_addr.s_addr = htonl(address);
    int databaseError = MMDB_SUCCESS;
    const MMDB_lookup_result_s found = MMDB_lookup_sockaddr(
        &m_impl->mmdb, reinterpret_cast<const sockaddr*>(&socketAddress), &databaseError);
    if (databaseError != MMDB_SUCCESS || !found.found_entry)
        return std::nullopt;
    return countryCode(found.entry);
}

std::chrono::sys_seconds CountryDatabase::buildTime() const
{
    return std::chrono::sys_seconds(
        std::chrono::seconds(static_cast<std::int64_t>(m_impl->mmdb.metadata.build_epoch)));
}

bool CountryDatabase::isCountryDatabase() const
{
    const char* type = m_impl->mmdb.metadata.database_type;
    const std::string lowered = lower(type ? type : "");
    if (lowered.find("country") != std::string::npos)
        return true;
    // A type name without "country" still passes if any of these well-known public resolvers gets
    // a code, as in a city database whose records carry the country.
    for (const char* known : {"8.8.8.8", "1.1.1.1", "9.9.9.9", "2001:4860:4860::8888"})
        if (countryOf(known))
            return true;
    return false;
}

const std::filesystem::path& CountryDatabase::file() const
{
    return m_impl->file;
}

} // namespace tessivar::service
