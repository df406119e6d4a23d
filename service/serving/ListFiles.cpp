#include "ListFiles.h"

#include "Countries.h"
#include "SystemErrorText.h"
#include "WholeFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tessivar::service {

namespace {

// A descriptor closed with its scope.
class Descriptor final
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd;
};

std::runtime_error failure(const std::string& what, const std::filesystem::path& path,
                           int error = errno)
{
    return std::runtime_error(what + " " + path.string() + "：" + systemErrorText(error));
}

// Another user who may write into the folder could plant links or files in it.
Descriptor openListsDir(const std::filesystem::path& dir)
{
    std::error_code ignored; // opening it tells
    std::filesystem::create_directories(dir, ignored);
    Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        throw failure("无法打开列表目录", dir);
    struct stat st
    {
    };
    if (::fstat(fd.get(), &st) != 0)
        throw failure("无法查看列表目录", dir);
    if (st.st_uid != ::geteuid())
        throw std::runtime_error("列表目录 " + dir.string() + " 不属于运行本服务的用户，不写入");
    if ((st.st_mode & S_IWOTH) != 0)
        throw std::runtime_error("列表目录 " + dir.string() +
                                 " 允许所有者和组以外的用户写入，不写入");
    return fd;
}

// A type folder is never reached through a link: one planted in its place would send the lists
// elsewhere.
Descriptor openTypeDir(int listsDir, const std::string& name, const std::filesystem::path& shown)
{
    if (::mkdirat(listsDir, name.c_str(), 0755) != 0 && errno != EEXIST)
        throw failure("无法创建", shown);
    Descriptor fd(
        ::openat(listsDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && (errno == ELOOP || errno == ENOTDIR))
        throw std::runtime_error(shown.string() + " 不是目录（可能是符号链接），不写入");
    if (!fd)
        throw failure("无法打开", shown);
    return fd;
}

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

// Only a regular file counts; a link, a pipe or anything else in a list's place is replaced.
std::optional<std::uint64_t> digestOnDisk(int dir, const std::string& name)
{
    const Descriptor fd(
        ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st
    {
    };
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string body(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < body.size()) {
        const auto n = ::read(fd.get(), body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return digest(entriesOf(body));
}

bool isCountryCode(std::string_view code)
{
    return code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z';
}

} // namespace

void checkListsDir(const std::filesystem::path& dir)
{
    openListsDir(dir);
}

ListFileWriter::ListFileWriter(std::filesystem::path dir) : m_dir(std::move(dir)) {}

std::size_t ListFileWriter::write(const ListSnapshot& snapshot,
                                  const std::function<bool(std::string_view country)>& include)
{
    std::set<std::string, std::less<>> countries;
    for (const auto& row : CountryTable)
        countries.emplace(row.code);
    for (const auto& [country, lists] : snapshot.countries())
        if (isCountryCode(country))
            countries.insert(country);
    if (include)
        std::erase_if(countries, [&include](const std::string& c) { return !include(c); });

    const Descriptor listsDir = openListsDir(m_dir);
    std::size_t written = 0;
    // One type folder that cannot be written leaves the others written; the first failure is
    // reported once all were tried.
    std::optional<std::runtime_error> firstFailure;
    for (ProxyType type : AllProxyTypes) {
        const std::string typeName(proxyTypeName(type));
        try {
            const Descriptor typeDir = openTypeDir(listsDir.get(), typeName, m_dir / typeName);
            for (const auto& country : countries) {
                const std::string name = country + ".txt";
                const auto file = m_dir / typeName / name;
                const std::string body = snapshot.body(country, type);
                const std::uint64_t now = digest(entriesOf(body));
                const auto known = m_written.find(file.string());
                const std::optional<std::uint64_t> before = known != m_written.end()
                                                                ? std::optional(known->second)
                                                                : digestOnDisk(typeDir.get(), name);
                if (before == now) {
                    m_written[file.string()] = now;
                    continue;
                }
                replaceFile(typeDir.get(), name, body, Sync::Never, PublicFile, file);
                m_written[file.string()] = now;
                ++written;
            }
        } catch (const std::runtime_error& e) {
            if (!firstFailure)
                firstFailure = e;
        }
    }
    if (firstFailure)
        throw *firstFailure;
    return written;
}

} // namespace tessivar::service
