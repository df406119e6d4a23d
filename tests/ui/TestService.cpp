// A loopback proxy-list service for the end-to-end test: answers every request with a fixed
// list, prints its base address on one line, and writes every request line it saw to the log
// file given as its argument. Runs until it is sent SIGTERM or SIGINT.

#include "ScriptedServer.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::cerr << "usage: tessivar-test-service REQUEST_LOG\n";
        return 2;
    }
    std::signal(SIGTERM, requestStop);
    std::signal(SIGINT, requestStop);

    tessivar::test::ScriptedServer server;
    server.serveForever(tessivar::test::okResponse("Proxy list for the end-to-end test\n"
                                                   "10.0.0.1:8080\n"
                                                   "10.0.0.2:3128\n"
                                                   "10.0.0.3:80\n"));
    std::cout << server.baseUrl() << std::endl;

    std::size_t logged = 0;
    while (!stopRequested) {
        const std::vector<std::string> requests = server.requests();
        if (requests.size() > logged) {
            std::ofstream log(argv[1], std::ios::app);
            for (; logged < requests.size(); ++logged) {
                log << requests[logged].substr(0, requests[logged].find("\r\n")) << '\n';
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}
