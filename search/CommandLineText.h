#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// The words the window and tessivar-search say about their own command lines, in Chinese as the
// rest of the product: the option list of --help, and usage errors for what the option parser
// refused. Option names stay as they are typed.
namespace tessivar::commandLine {

// The last line of every usage error.
inline constexpr std::string_view SeeHelp = "用 --help 查看用法。";

struct OptionHelp
{
    std::string_view names;       // "-h, --help", "--proxy-list-address <URL>"
    std::string_view description; // line breaks continue in the description column
};

// The options as two columns, each line indented by two blanks and ended by a line feed.
std::string optionsText(std::span<const OptionHelp> options);

// What the option parser refused, in words for the user: unknownOptions are the names it did not
// know (without dashes); otherwise parserText is its own English message, of which only the
// option it names is kept.
std::string parseProblem(const std::vector<std::string>& unknownOptions,
                         std::string_view parserText);

} // namespace tessivar::commandLine
