// Stands in for tessivar-service where a test only needs something that is started the way the
// programs start the service: it takes exactly "--listen HOST:PORT", records its process id and
// the file descriptors it inherited, and then behaves as TESSIVAR_FAKE_SERVICE_MODE says:
//   listen (default)  accept and close connections on HOST:PORT until it is stopped
//   ignore-term       the same, but SIGTERM does not stop it
//   exit              end at once with status 3, never listening
// TESSIVAR_FAKE_SERVICE_RECORD names the file for "pid N" and "fds N" lines.

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int inheritedDescriptors()
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd > 2 && fd != own) {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

} // namespace

int main(int argc, char* argv[])
{
    const int fds = inheritedDescriptors();
    if (argc != 3 || std::strcmp(argv[1], "--listen") != 0) {
        return 2;
    }
    const std::string listen = argv[2];
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos) {
        return 2;
    }
    if (const char* record = std::getenv("TESSIVAR_FAKE_SERVICE_RECORD")) {
        if (FILE* out = std::fopen(record, "w")) {
            std::fprintf(out, "pid %d\nfds %d\n", static_cast<int>(::getpid()), fds);
            std::fclose(out);
        }
    }
    const char* modeValue = std::getenv("TESSIVAR_FAKE_SERVICE_MODE");
    const std::string mode = modeValue ? modeValue : "listen";
    if (mode == "exit") {
        return 3;
    }
    if (mode == "ignore-term") {
        std::signal(SIGTERM, SIG_IGN);
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(listen.c_str() + colon + 1)));
    if (::inet_pton(AF_INET, listen.substr(0, colon).c_str(), &address.sin_addr) != 1) {
        return 2;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server, 16) != 0) {
        return 2;
    }
    for (;;) {
        const int client = ::accept(server, nullptr, nullptr);
        if (client >= 0) {
            ::close(client);
        }
    }
}
