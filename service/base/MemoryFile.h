#pragma once

#include <string>
#include <string_view>

// Bytes in a file that lives only in this process's memory, readable by name at path() for as
// long as the object lives. Libraries that take nothing but a file name read our own copy there,
// which nobody else can rewrite or shorten underneath them.
namespace tessivar::service {

class MemoryFile final
{
public:
    // name shows in /proc for whoever looks. Raises std::system_error when the file cannot be
    // made or filled.
    MemoryFile(const char* name, std::string_view bytes);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::string& path() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
};

} // namespace tessivar::service
