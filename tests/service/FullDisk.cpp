/*
 * Puts a copy of SQLite's default VFS in front of the real one as the new default and wraps each
 * file it opens in a header whose methods forward to the real file. Two methods do more than
 * forward: writes can be refused or can fire a one-shot hook, and mapping is declined. The
 * FullDisk object holds no state; its methods set the globals here, which SQLite's callbacks read.
 */
#include "FullDisk.h"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tessivar::service::testing {
namespace {

// Atomic because the test sets these while a write may be running on another thread.
std::atomic<bool> full{false};
std::atomic<bool> databaseOnly{false};
std::atomic<int> refusedWrites{0};
std::mutex hookMutex;
std::function<void()> onLogWritten;

// Static storage, since SQLite keeps the pointer it is given at registration. A non-null real also
// marks the disk as installed.
sqlite3_vfs shim{};
sqlite3_vfs* real = nullptr;

// Our header, followed in the same allocation by the real VFS's file.
struct File
{
    // Must stay first: SQLite only knows a sqlite3_file pointer, and the casts to File need both
    // at the same address.
    sqlite3_file base;
    bool database; // the main database file, not its log or a journal
    bool log;      // the write-ahead log
};

sqlite3_file* inner(sqlite3_file* f)
{
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1);
}

const sqlite3_io_methods* methods(sqlite3_file* f)
{
    return inner(f)->pMethods;
}

int closeFile(sqlite3_file* f)
{
    return methods(f)->xClose(inner(f));
}
int readFile(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset)
{
    return methods(f)->xRead(inner(f), buffer, amount, offset);
}
int writeFile(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset)
{
    // Checked before forwarding, so a refused write leaves the real file untouched.
    if (full && (!databaseOnly || reinterpret_cast<File*>(f)->database)) {
        ++refusedWrites;
        return SQLITE_FULL;
    }
    const int rc = methods(f)->xWrite(inner(f), buffer, amount, offset);
    if (rc == SQLITE_OK && reinterpret_cast<File*>(f)->log) {
        // The hook is taken out under the mutex and run after its release, so it runs once and may
        // itself call whenLogWritten without deadlock. SQLite waits for it before it learns the
        // write's result.
        std::function<void()> then;
        {
            std::lock_guard lock(hookMutex);
            then = std::exchange(onLogWritten, nullptr);
        }
        if (then)
            then();
    }
    return rc;
}
int truncateFile(sqlite3_file* f, sqlite3_int64 size)
{
    return methods(f)->xTruncate(inner(f), size);
}
int syncFile(sqlite3_file* f, int flags)
{
    return methods(f)->xSync(inner(f), flags);
}
int fileSize(sqlite3_file* f, sqlite3_int64* size)
{
    return methods(f)->xFileSize(inner(f), size);
}
int lock(sqlite3_file* f, int level)
{
    return methods(f)->xLock(inner(f), level);
}
int unlock(sqlite3_file* f, int level)
{
    return methods(f)->xUnlock(inner(f), level);
}
int checkReservedLock(sqlite3_file* f, int* out)
{
    return methods(f)->xCheckReservedLock(inner(f), out);
}
int fileControl(sqlite3_file* f, int op, void* arg)
{
    return methods(f)->xFileControl(inner(f), op, arg);
}
int sectorSize(sqlite3_file* f)
{
    return methods(f)->xSectorSize(inner(f));
}
int deviceCharacteristics(sqlite3_file* f)
{
    return methods(f)->xDeviceCharacteristics(inner(f));
}
int shmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out)
{
    return methods(f)->xShmMap(inner(f), page, size, extend, out);
}
int shmLock(sqlite3_file* f, int offset, int n, int flags)
{
    return methods(f)->xShmLock(inner(f), offset, n, flags);
}
void shmBarrier(sqlite3_file* f)
{
    methods(f)->xShmBarrier(inner(f));
}
int shmUnmap(sqlite3_file* f, int deleteFlag)
{
    return methods(f)->xShmUnmap(inner(f), deleteFlag);
}
// No memory mapping: every write then goes through xWrite.
int fetch(sqlite3_file*, sqlite3_int64, int, void** out)
{
    *out = nullptr;
    // A null page with SQLITE_OK makes SQLite fall back to xRead.
    return SQLITE_OK;
}
int unfetch(sqlite3_file*, sqlite3_int64, void*)
{
    return SQLITE_OK;
}

const sqlite3_io_methods Methods = {
    3,
    closeFile,
    readFile,
    writeFile,
    truncateFile,
    syncFile,
    fileSize,
    lock,
    unlock,
    checkReservedLock,
    fileControl,
    sectorSize,
    deviceCharacteristics,
    shmMap,
    shmLock,
    shmBarrier,
    shmUnmap,
    fetch,
    unfetch,
};

int openFile(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags)
{
    auto* file = reinterpret_cast<File*>(f);
    file->base.pMethods = nullptr;
    file->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    file->log = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = real->xOpen(real, name, inner(f), flags, outFlags);
    // SQLite calls xClose whenever pMethods is set, even after a failed open, so the header
    // mirrors what the real open left.
    if (inner(f)->pMethods)
        file->base.pMethods = &Methods;
    return rc;
}

} // namespace

FullDisk::FullDisk()
{
    if (real)
        throw std::logic_error("one full disk at a time");
    real = sqlite3_vfs_find(nullptr);
    shim = *real;
    // SQLite allocates this many bytes per file: our header, then the room the real VFS asks for.
    shim.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    shim.zName = "full-disk";
    shim.pNext = nullptr;
    shim.xOpen = openFile;
    sqlite3_vfs_register(&shim, 1);
}

FullDisk::~FullDisk()
{
    makeRoom();
    whenLogWritten(nullptr);
    sqlite3_vfs_unregister(&shim);
    sqlite3_vfs_register(real, 1);
    real = nullptr;
}

void FullDisk::fill(Files files)
{
    // The count and scope are set before full, so a write that sees a newly full disk also sees
    // its scope.
    refusedWrites = 0;
    databaseOnly = files == Files::DatabaseOnly;
    full = true;
}

void FullDisk::whenLogWritten(std::function<void()> then)
{
    std::lock_guard lock(hookMutex);
    onLogWritten = std::move(then);
}

void FullDisk::makeRoom()
{
    full = false;
}

int FullDisk::refused() const
{
    return refusedWrites;
}

} // namespace tessivar::service::testing
