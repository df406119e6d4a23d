// tessivar-service: gathers candidate proxies, checks them and serves fresh lists by country.

#include "ServiceProgram.h"

int main(int argc, char** argv)
{
    return tessivar::service::runServiceProgram(argc, argv);
}
