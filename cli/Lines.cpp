#include "Lines.h"

namespace cli {

std::optional<std::vector<int>> ParseLines(const std::string &text)
{
    std::vector<int> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t dash = item.find('-');
        const std::optional<int> first = core::LineNumber(item.substr(0, dash));
        if (!first)
            return std::nullopt;
        std::optional<int> last = first;
        if (dash != std::string::npos) {
            last = core::LineNumber(item.substr(dash + 1));
            if (!last || *last < *first)
                return std::nullopt;
        }
        for (int line = *first; line <= *last; ++line)
            lines.push_back(line);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return lines;
}

bool ParseLineList(const std::string &text, std::uint32_t &lines)
{
    const std::optional<std::vector<int>> named = ParseLines(text);
    if (!named)
        return false;
    std::uint32_t mask = 0;
    for (int line : *named)
        mask |= std::uint32_t(1) << line;
    lines = mask;
    return true;
}

} // namespace cli
