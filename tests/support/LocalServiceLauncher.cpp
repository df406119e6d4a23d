// A program that starts a service the way tessivar and tessivar-search do, for the test that
// kills it: "PROGRAM PORT" starts PROGRAM for 127.0.0.1:PORT, waits until it answers, prints
// the service's process id on a line of its own, and then waits to be killed.

#include "LocalService.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        return 2;
    }
    tessivar::LocalService service("127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (service.start(argv[1]) != tessivar::LocalService::StartResult::Started ||
        !service.waitForStart()) {
        return 1;
    }
    std::printf("%d\n", static_cast<int>(service.pid()));
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}
