#pragma once

#include <filesystem>
#include <stdexcept>

// The state folder belongs to one service at a time. Two services on one folder would each drop
// the other's sources and race each other's migrations, so the second one is refused at start.
// The lock is an flock on DIR/lock, which also holds the owner's pid for the message; the kernel
// lets go of it when the process ends, however it ends, so a killed service leaves no stale lock.
namespace tessivar::service {

class StateFolderInUse final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class StateLock final
{
public:
    // Takes the lock or throws: StateFolderInUse (in Chinese, naming the other service's pid
    // when it is known) while another service holds it, std::runtime_error when the lock file
    // cannot be made.
    explicit StateLock(const std::filesystem::path& dir);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    int m_fd = -1;
};

} // namespace tessivar::service
