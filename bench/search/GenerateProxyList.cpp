// Writes the benchmark's proxy-list answer to standard output, so that scripts can serve the
// same list the parser benchmark reads.

#include "ProxyListBody.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    const std::size_t count =
        argc > 1 ? static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10)) : 3'000'000;
    const std::string body = tessivar::bench::makeProxyListBody(count);
    return std::fwrite(body.data(), 1, body.size(), stdout) == body.size() ? 0 : 1;
}
