#pragma once

#include "ListSnapshot.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

// The lists as files for a web server to serve: DIR/<type>/<CC>.txt for every type and every
// country that has entries or is in the window's country table. A file is written only when its
// entries changed since it was last written (or since what is on disk, after a start), so an
// unchanged list keeps its bytes and its time. Each file is replaced whole through a rename: a
// reader holding the old file keeps the old bytes.
//
// Nothing planted in the folder can redirect a write: the type folders are opened without
// following links and worked in through their descriptors, a temporary file is always created
// anew, and a lists folder owned by another user, or writable by others than its owner and group,
// is refused.
namespace tessivar::service {

// Throws std::runtime_error, one line naming the folder, for a lists folder this service must not
// write into (see above).
void checkListsDir(const std::filesystem::path& dir);

class ListFileWriter final
{
public:
    explicit ListFileWriter(std::filesystem::path dir);

    // Throws std::runtime_error naming the file that could not be written. Returns how many files
    // were written. With `include`, only the countries it accepts are written.
    std::size_t write(const ListSnapshot& snapshot,
                      const std::function<bool(std::string_view country)>& include = {});

private:
    std::filesystem::path m_dir;
    // A digest of the entries each file holds, by path; a file not in here is compared with the
    // disk.
    std::unordered_map<std::string, std::uint64_t> m_written;
};

} // namespace tessivar::service
