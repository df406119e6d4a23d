#pragma once

#include <atomic>
#include <functional>
#include <sqlite3.h>

namespace tessivar::service::testing {

// A disk that fills up on demand, for SQLite: while installed it is the default VFS, so every
// database opened from then on writes through it to the real files, and while it is full each
// write fails as the system's own layer fails one on a full disk (SQLITE_FULL). Files opened
// before it was installed are not affected. One at a time.
class FullDisk
{
public:
    enum class Files
    {
        All,
        DatabaseOnly, // the database file itself fills; its write-ahead log still takes writes
    };

    FullDisk();
    ~FullDisk();
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    void fill(Files files = Files::All);
    // Calls then, once, on the engine's side of the next write to a write-ahead log that goes
    // through: the moment a transaction first puts pages there.
    void whenLogWritten(std::function<void()> then);
    void makeRoom();
    // Writes refused since the disk was last filled.
    int refused() const;
};

} // namespace tessivar::service::testing
