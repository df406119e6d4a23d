/*
 * Turns the text of a sources file into source entries, one per line that has any words left once
 * its comment is cut. The parser walks the text line by line, splits each line into words and
 * sorts them by position: URLs first, then at most one type. One bad line throws, so the entries
 * gathered before it are lost too.
 */
#include "SourceList.h"

#include "AsciiText.h"

#include <stdexcept>

namespace tessivar::service {

namespace {

// The views point into the caller's text, so they hold only as long as it does; parseSources
// copies what it keeps.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> result;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && asciiSpace(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !asciiSpace(line[i]))
            ++i;
        if (i > start)
            result.push_back(line.substr(start, i - start));
    }
    return result;
}

bool isSourceUrl(std::string_view url)
{
    for (std::string_view scheme : {"http://", "https://"}) {
        if (iequalsPrefix(url, scheme)) {
            const std::string_view rest = url.substr(scheme.size());
            return !rest.empty() && rest.front() != '/' && rest.front() != ':' &&
                   rest.front() != '?' && rest.front() != '#';
        }
    }
    return false;
}

} // namespace

std::vector<std::string> SourceSpec::urls() const
{
    std::vector<std::string> all{url};
    all.insert(all.end(), alternatives.begin(), alternatives.end());
    return all;
}

std::vector<SourceSpec> parseSources(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    std::vector<SourceSpec> sources;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        // Counted before blank lines are skipped, so that errors name the line as an editor shows
        // it.
        ++lineNumber;
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        // This also cuts a URL at its fragment, along with any words after it.
        line = line.substr(0, line.find('#'));

        const std::vector<std::string_view> parts = words(line);
        if (parts.empty())
            continue;
        const auto fail = [lineNumber](const std::string& why) {
            throw std::runtime_error("第 " + std::to_string(lineNumber) + " 行：" + why);
        };
        SourceSpec spec;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string_view part = parts[i];
            // Tested before the URL check, so even a URL after the type fails.
            if (spec.label)
                fail("类型之后还有多余的内容（" + std::string(part) + "）");
            if (isSourceUrl(part)) {
                if (i == 0)
                    spec.url = part;
                else
                    spec.alternatives.emplace_back(part);
                continue;
            }
            if (i == 0 || part.find("://") != std::string_view::npos)
                fail("不是 http:// 或 https:// 地址（" + std::string(part) + "）");
            spec.label = parseProxyType(lower(part));
            if (!spec.label)
                fail("不认识的类型 " + std::string(part) +
                     "（只能是 http、https、socks4 或 socks5）");
        }
        sources.push_back(std::move(spec));
    }
    return sources;
}

} // namespace tessivar::service
