#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A key or password the service is given in a file of its own (--judge-secret-file, and any
// other option that names a file holding a secret). The file is opened without blocking and read
// only when it is a regular file, at most SecretFileMostBytes of it: a FIFO with no writer, a
// device that never ends (/dev/zero) or a log named by mistake never stalls or floods the start.
// The secret is the file's content less the blanks and line ends around it, and must keep at
// least `least` characters: a file of spaces is no key.
namespace tessivar::service {

// Why a secret file was refused: one line in Chinese naming the option and the file.
class SecretFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// `option` is the option's name without dashes, as the messages name it. Throws
// SecretFileError; a warning goes to warnings when the file's group or other users may read it.
std::string readSecretFile(const std::filesystem::path& file, std::string_view option,
                           std::size_t least, std::vector<std::string>& warnings);

} // namespace tessivar::service
