/*
 * Publishes a snapshot as one text file per proxy type and country, in a directory for each type.
 * For each pair it renders the body, digests everything after the first line and compares that
 * with the digest in m_written or, when none is recorded, with the file on disk. Only a difference
 * causes a write, through a temporary file and a rename.
 */
#include "ListFiles.h"

#include "Countries.h"

#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

namespace tessivar::service {

namespace {

// A list's entries: everything after its comment line, which changes with every snapshot.
std::string_view entriesOf(std::string_view body)
{
    const std::size_t newline = body.find('\n');
    return newline == std::string_view::npos ? std::string_view() : body.substr(newline + 1);
}

// FNV-1a over the entries and their length: an unchanged list is told from a changed one
// without keeping a copy of every list.
std::uint64_t digest(std::string_view entries)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : entries) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash ^ (entries.size() * 0x9e3779b97f4a7c15ull);
}

std::optional<std::uint64_t> digestOnDisk(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    // No file yields nullopt, which equals no digest, so write() creates it.
    if (!in)
        return std::nullopt;
    const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        return std::nullopt;
    return digest(entriesOf(body));
}

void replaceFile(const std::filesystem::path& file, const std::filesystem::path& temp,
                 std::string_view body)
{
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        out.close();
        // Checked after close(), which flushes, so a late write error still throws before the
        // rename and the old file stays.
        if (!out)
            throw std::runtime_error("cannot write " + temp.string());
    }
    // A web server reading the old file while it is replaced sees one or the other.
    std::filesystem::rename(temp, file);
}

} // namespace

ListFileWriter::ListFileWriter(std::filesystem::path dir) : m_dir(std::move(dir)) {}

std::size_t ListFileWriter::write(const ListSnapshot& snapshot)
{
    // The union of both sources: a table country without proxies still gets a file, holding the
    // empty answer.
    std::set<std::string, std::less<>> countries;
    for (const auto& row : CountryTable)
        countries.emplace(row.code);
    for (const auto& [country, lists] : snapshot.countries())
        countries.insert(country);

    std::size_t written = 0;
    for (ProxyType type : AllProxyTypes) {
        const std::filesystem::path typeDir = m_dir / std::string(proxyTypeName(type));
        std::filesystem::create_directories(typeDir);
        for (const auto& country : countries) {
            const auto file = typeDir / (country + ".txt");
            const std::string body = snapshot.body(country, type);
            const std::uint64_t now = digest(entriesOf(body));
            const auto known = m_written.find(file.string());
            const std::optional<std::uint64_t> before =
                known != m_written.end() ? std::optional(known->second) : digestOnDisk(file);
            // A skipped file keeps its old comment line, generation time included.
            if (before == now) {
                m_written[file.string()] = now;
                continue;
            }
            replaceFile(file, typeDir / ("." + country + ".txt.tmp"), body);
            // Recorded only once the replacement succeeded; after a throw the next call tries
            // again.
            m_written[file.string()] = now;
            ++written;
        }
    }
    return written;
}

} // namespace tessivar::service
