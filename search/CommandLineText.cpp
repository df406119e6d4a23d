/*
 * Lays out the --help option list and turns a parser's refusal into a Chinese usage error, going
 * by the unknown names first and otherwise by the option quoted in the English message.
 */
#include "CommandLineText.h"

#include <algorithm>

namespace tessivar::commandLine {

namespace {

std::string dashed(std::string_view name)
{
    return (name.size() == 1 ? "-" : "--") + std::string(name);
}

// The option a parser message quotes: "Missing value after '--x'." gives "--x".
std::string quotedOption(std::string_view text)
{
    const std::size_t open = text.find('\'');
    const std::size_t close = text.rfind('\'');
    // Covers no quote at all and a single one, where both searches find the same place; the empty
    // result sends parseProblem to its general message.
    if (open == std::string_view::npos || close <= open) {
        return {};
    }
    std::string_view option = text.substr(open + 1, close - open - 1);
    // A value typed with the option is cut off: '--x=5' gives --x.
    return std::string(option.substr(0, option.find('=')));
}

} // namespace

std::string optionsText(std::span<const OptionHelp> options)
{
    std::size_t width = 0;
    for (const OptionHelp& option : options) {
        width = std::max(width, option.names.size());
    }
    // Two blanks, the widest name and three blanks: with "-h, --help" as the widest, continuation
    // lines are indented by 15.
    const std::string indent(2 + width + 3, ' ');
    std::string text;
    for (const OptionHelp& option : options) {
        text += "  ";
        text += option.names;
        text.append(width + 3 - option.names.size(), ' ');
        std::string_view description = option.description;
        for (std::size_t lineFeed; (lineFeed = description.find('\n')) != std::string_view::npos;) {
            text += description.substr(0, lineFeed);
            text += '\n';
            text += indent;
            description.remove_prefix(lineFeed + 1);
        }
        text += description;
        text += '\n';
    }
    return text;
}

std::string parseProblem(const std::vector<std::string>& unknownOptions,
                         std::string_view parserText)
{
    if (!unknownOptions.empty()) {
        return "未知选项 " + dashed(unknownOptions.front());
    }
    const std::string option = quotedOption(parserText);
    if (parserText.starts_with("Missing value") && !option.empty()) {
        return "选项 " + option + " 缺少值";
    }
    if (parserText.starts_with("Unexpected value") && !option.empty()) {
        return "选项 " + option + " 不带值";
    }
    // Other wording, or a message with no quoted option, is passed on whole.
    return "命令行有误：" + std::string(parserText);
}

} // namespace tessivar::commandLine
