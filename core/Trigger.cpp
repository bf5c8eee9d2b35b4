/*
 * Parses the text of a trigger into a TriggerCondition, or says why it cannot. ParseTrigger tries
 * the edge prefixes first and otherwise reads a hexadecimal value with an optional mask. Prefixes
 * and digits are accepted in either letter case, and the reason is written only when nothing is
 * returned.
 */
#include "Trigger.h"

namespace core {

namespace {

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    // Only the text is folded, so the prefix must be given in lower case.
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (Lower(text[i]) != prefix[i])
            return false;
    return true;
}

// 1 to 8 hexadecimal digits.
std::optional<std::uint32_t> Hexadecimal(std::string_view text)
{
    // Eight digits fill the 32 bits exactly, so the shifts below lose nothing; leading zeros count
    // towards the limit.
    if (text.empty() || text.size() > 8)
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        const char l = Lower(c);
        int digit = 0;
        if (l >= '0' && l <= '9')
            digit = l - '0';
        else if (l >= 'a' && l <= 'f')
            digit = l - 'a' + 10;
        else
            return std::nullopt;
        // 1F gives 1, then 1 << 4 | 15 = 31.
        value = value << 4 | std::uint32_t(digit);
    }
    return value;
}

} // namespace

std::optional<TriggerCondition> ParseTrigger(std::string_view text, std::string &why)
{
    TriggerCondition condition;
    const struct {
        const char *Prefix;
        TriggerKind Kind;
    } edges[] = {{"rise:", TriggerKind::Rising}, {"fall:", TriggerKind::Falling}, {"either:", TriggerKind::Either}};
    for (const auto &edge : edges) {
        const std::string_view prefix = edge.Prefix;
        if (!StartsWith(text, prefix))
            continue;
        // A matching edge prefix settles the form: a bad line name fails here and is not tried as
        // a value.
        const std::optional<int> line = LineNumber(text.substr(prefix.size()));
        if (!line) {
            why = "'" + std::string(text.substr(prefix.size())) + "' is not an input line (w0_0 to w1_15)";
            return std::nullopt;
        }
        condition.Kind = edge.Kind;
        condition.Line = *line;
        return condition;
    }
    if (StartsWith(text, "ne:")) {
        condition.Kind = TriggerKind::NotEqual;
        text.remove_prefix(3);
    } else if (StartsWith(text, "eq:")) {
        // Kind is already Equal by default, so the prefix just has to go.
        text.remove_prefix(3);
    }
    const std::size_t slash = text.find('/');
    // Without a slash, substr takes the whole text. 0010/ leaves an empty mask and 1/2/3 leaves
    // 2/3 as the mask; Hexadecimal refuses both.
    const std::optional<std::uint32_t> value = Hexadecimal(text.substr(0, slash));
    const std::optional<std::uint32_t> mask =
        slash == std::string_view::npos ? std::optional<std::uint32_t>(0xFFFFFFFF) : Hexadecimal(text.substr(slash + 1));
    if (!value || !mask) {
        why = "'" + std::string(text) + "' is not VALUE/MASK (1 to 8 hexadecimal digits each), "
              "nor rise:, fall: or either: and a line";
        return std::nullopt;
    }
    condition.Value = *value;
    condition.Mask = *mask;
    return condition;
}

} // namespace core
