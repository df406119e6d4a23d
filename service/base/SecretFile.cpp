/*
 * Reads a small secret from a file, refusing with an exception whatever is unreadable, not a
 * regular file, too large or too short once trimmed. The checks run on the opened descriptor and
 * before any content is read, so the file examined is the file read, even if its path is replaced
 * meanwhile.
 */
#include "SecretFile.h"

#include "AsciiText.h"
#include "ServiceLimits.h"
#include "SystemErrorText.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessivar::service {

namespace {

// Closes the descriptor on every way out of readSecretFile, the throws included.
class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

std::string readSecretFile(const std::filesystem::path& file, std::string_view option,
                           std::size_t least, std::vector<std::string>& warnings)
{
    const std::string named = std::string(option) + " " + file.string();
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const Descriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        throw SecretFileError("无法读取 " + named + "：" + systemErrorText(errno));
    struct stat st
    {
    };
    if (::fstat(fd.get(), &st) != 0)
        throw SecretFileError("无法读取 " + named + "：" + systemErrorText(errno));
    if (!S_ISREG(st.st_mode))
        throw SecretFileError(named + " 不是普通文件");

    const std::string tooLarge =
        named + " 超过 " + std::to_string(limits::SecretFileMostBytes) + " 字节，不是密钥文件";
    if (static_cast<std::size_t>(st.st_size) > limits::SecretFileMostBytes)
        throw SecretFileError(tooLarge);
    // The size may grow after fstat: read one byte past the bound to see it.
    std::string content(limits::SecretFileMostBytes + 1, '\0');
    std::size_t got = 0;
    // read may return fewer bytes than asked for, so it is repeated until the end of the file or a
    // full buffer.
    while (got < content.size()) {
        const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw SecretFileError("无法读取 " + named + "：" + systemErrorText(errno));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // The buffer holds 4097 bytes: 4096 read is still accepted, 4097 means the file is over the
    // bound.
    if (got > limits::SecretFileMostBytes)
        throw SecretFileError(tooLarge);
    content.resize(got);

    const std::string secret(trim(content, BlanksAndLineEnds));
    if (secret.size() < least)
        throw SecretFileError(named + " 去掉首尾空白后至少需要 " + std::to_string(least) +
                              " 个字符");
    // Only a warning, and only once the secret is accepted: mode 0640 sets the group's read bit
    // and is reported, 0600 is not.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        warnings.push_back("警告：" + named + " 同组或其他用户可以读取；请执行 chmod 600 " +
                           file.string());
    return secret;
}

} // namespace tessivar::service
