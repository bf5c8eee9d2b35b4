#include "TraceFormat.h"

#include "Command.h"

namespace cli {

TraceFormat TraceFormatNamed(const std::string &name)
{
    return name == "csv" ? TraceFormat::Csv : name == "vcd" ? TraceFormat::Vcd : TraceFormat::Text;
}

std::optional<TraceFormat> TraceFormatFor(const std::string &pathOption, const std::string &path,
                                          const std::optional<std::string> &given, TraceFormat fallback)
{
    // The name's ending, as written, and the format it names: ".csv" or ".vcd"
    // after the rest of a name (".vcd" alone is a hidden file's whole name).
    const std::size_t separator = path.find_last_of("/\\");
    const std::size_t base = separator == std::string::npos ? 0 : separator + 1;
    const std::string ending = path.size() - base > 4 ? path.substr(path.size() - 4) : std::string();
    std::string lower = ending;
    for (char &c : lower)
        c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    const std::optional<std::string> named =
        lower == ".csv" || lower == ".vcd" ? std::optional<std::string>(lower.substr(1)) : std::nullopt;
    if (given && named && *given != *named) {
        UsageError("--format " + *given + " contradicts " + pathOption + " '" + path + "': a file ending in "
                   + ending + " is written as " + *named);
        return std::nullopt;
    }
    if (const auto name = given ? given : named)
        return TraceFormatNamed(*name);
    return fallback;
}

} // namespace cli
