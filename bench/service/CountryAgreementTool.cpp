// tessivar-country-agreement A.mmdb B.mmdb ADDRESSES.txt: how far two country databases agree on a
// list of addresses (one a line; blank lines and lines starting with # are skipped), printed as a
// table by country pair, the most frequent pair first. An address a database cannot place shows as
// "--". Then the same figures on the renewal's fixed address-space sample, how long the renewal
// takes to compare it, and whether it would refuse B in place of A on it.

#include "CountryAgreement.h"
#include "CountryDatabase.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tessivar::service;

namespace {

std::vector<std::string> readAddresses(const char* file)
{
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error(std::string("无法读取地址文件 ") + file);
    std::vector<std::string> addresses;
    std::string line;
    while (std::getline(in, line)) {
        const auto begin = line.find_first_not_of(" \t\r");
        if (begin == std::string::npos || line[begin] == '#')
            continue;
        const auto end = line.find_first_of(" \t\r", begin);
        addresses.push_back(line.substr(begin, end == std::string::npos ? end : end - begin));
    }
    return addresses;
}

std::string shown(const std::string& country)
{
    return country.empty() ? "--" : country;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "用法：%s A.mmdb B.mmdb ADDRESSES.txt\n", argv[0]);
        return 2;
    }
    try {
        const CountryDatabase first{std::filesystem::path(argv[1])};
        const CountryDatabase second{std::filesystem::path(argv[2])};
        const std::vector<std::string> addresses = readAddresses(argv[3]);
        const CountryAgreement a = compareCountries(first, second, addresses);

        std::printf("A = %s\nB = %s\n", argv[1], argv[2]);
        std::printf("地址 %zu 个；A 查得出 %zu 个（%s），B 查得出 %zu 个（%s）\n", a.addresses,
                    a.resolvedFirst, percentText(a.resolvedFirst, a.addresses).c_str(),
                    a.resolvedSecond, percentText(a.resolvedSecond, a.addresses).c_str());
        std::printf("两者都查得出 %zu 个，其中国家一致 %zu 个（%s）\n\n", a.bothResolved,
                    a.agreeing, percentText(a.agreeing, a.bothResolved).c_str());

        std::vector<std::pair<std::pair<std::string, std::string>, std::size_t>> rows(
            a.pairs.begin(), a.pairs.end());
        std::stable_sort(rows.begin(), rows.end(),
                         [](const auto& x, const auto& y) { return x.second > y.second; });
        // The headings' characters are two columns wide each: padded by hand.
        std::printf("A    B      地址数     占比\n");
        for (const auto& [pair, count] : rows)
            std::printf("%-4s %-4s %8zu %8s  %s\n", shown(pair.first).c_str(),
                        shown(pair.second).c_str(), count, percentText(count, a.addresses).c_str(),
                        pair.first.empty() || pair.second.empty() ? "一方查不出"
                        : pair.first == pair.second               ? "一致"
                                                                  : "不一致");

        // The renewal compares this sample before every download it might take, and at a start
        // that finds a kept download: its time is start-up time.
        const auto started = std::chrono::steady_clock::now();
        const CountryAgreement space = compareAddressSpace(first, second);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - started;
        std::printf(
            "\n地址空间抽样（每个 /16 一个地址）%zu 个：A 查得出 %zu 个（%s），B 查得出 %zu "
            "个（%s）；两者都查得出 %zu 个，其中国家一致 %zu 个（%s）；比较用时 %.1f 毫秒\n",
            space.addresses, space.resolvedFirst,
            percentText(space.resolvedFirst, space.addresses).c_str(), space.resolvedSecond,
            percentText(space.resolvedSecond, space.addresses).c_str(), space.bothResolved,
            space.agreeing, percentText(space.agreeing, space.bothResolved).c_str(), took.count());
        const auto refused = refusalOf(space, SampleKind::AddressSpace);
        std::printf("%s%s\n", refused ? "更新时不会用 B 取代 A：" : "按地址空间抽样，B 可以取代 A",
                    refused ? refused->c_str() : "");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
