#include "Parameters.h"

#include "ErrorQueue.h"
#include "LineNames.h"

#include <algorithm>

namespace scpi {

namespace {

void RequireNumeric(const Param &param)
{
    if (param.Kind == ParamKind::Character)
        Fail(-148);
    if (param.Kind != ParamKind::Decimal && param.Kind != ParamKind::NonDecimal)
        Fail(-104);
    if (param.Suffix)
        Fail(-138);
}

} // namespace

void NoParams(const Params &params)
{
    if (!params.empty())
        Fail(-108);
}

const Param &OneParam(const Params &params)
{
    if (params.empty())
        Fail(-109);
    if (params.size() > 1)
        Fail(-108);
    return params.front();
}

std::uint64_t Integer(const Param &param, std::uint64_t least, std::uint64_t most)
{
    RequireNumeric(param);
    std::uint64_t value = 0;
    if (!ToInteger(param, most, value) || value < least)
        Fail(-222);
    return value;
}

namespace {

// MINimum, MAXimum or DEFault: the range's value it names; nothing for a
// parameter that is not character data.
std::optional<std::uint64_t> NamedLimit(const Param &param, const NumericRange &range)
{
    if (param.Kind != ParamKind::Character)
        return std::nullopt;
    switch (Choice(param, {"MINimum", "MAXimum", "DEFault"})) {
    case 0:
        return range.Least;
    case 1:
        return range.Most;
    default:
        return range.Default;
    }
}

// The power of ten a time's unit scales seconds to microseconds by.
std::int64_t MicrosecondsExponent(const std::string &unit)
{
    if (unit.empty() || unit == "S")
        return 6;
    if (unit == "MS")
        return 3;
    if (unit == "US")
        return 0;
    if (unit == "NS")
        return -3;
    Fail(-131, "a time takes S, MS, US or NS");
}

} // namespace

std::uint64_t IntegerSetting(const Param &param, const NumericRange &range)
{
    if (const std::optional<std::uint64_t> named = NamedLimit(param, range))
        return *named;
    return Integer(param, range.Least, range.Most);
}

std::uint64_t MicrosecondsSetting(const Param &param, const NumericRange &range)
{
    if (const std::optional<std::uint64_t> named = NamedLimit(param, range))
        return *named;
    if (param.Kind != ParamKind::Decimal && param.Kind != ParamKind::NonDecimal)
        Fail(-104);
    Param scaled = param;
    std::uint64_t value = 0;
    if (param.Kind == ParamKind::Decimal) {
        // The same digits, the decimal point moved: seconds become microseconds
        // before the rounding, so 0.0000004 is 0 and 0.0000005 is 1.
        scaled.Number.Exponent += MicrosecondsExponent(param.Text);
        if (!ToInteger(scaled, range.Most, value) || value < range.Least)
            Fail(-222);
        return value;
    }
    // #H, #B, #Q: whole seconds.
    if (param.Overflow || param.Value > range.Most / 1000000 || param.Value * 1000000 < range.Least)
        Fail(-222);
    return param.Value * 1000000;
}

std::optional<std::uint64_t> QueriedLimit(const Params &params, const NumericRange &range)
{
    if (params.empty())
        return std::nullopt;
    if (params.size() > 1)
        Fail(-108);
    if (params.front().Kind != ParamKind::Character)
        Fail(-104);
    return NamedLimit(params.front(), range);
}

std::string SecondsReply(std::uint64_t microseconds)
{
    // The digits of the microseconds, then the decimal point placed by the
    // exponent: no floating point, so every microsecond is written exactly.
    std::string digits = std::to_string(microseconds);
    const int exponent = microseconds == 0 ? 0 : int(digits.size()) - 7;
    digits.resize(7, '0');
    // Seven significant digits hold every value below 10 s exactly; beyond,
    // the digits kept are its first seven.
    std::string reply;
    reply += digits[0];
    reply += '.';
    reply.append(digits, 1, 6);
    reply += exponent < 0 ? "E-" : "E+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10)
        reply += '0';
    reply += std::to_string(magnitude);
    return reply;
}

std::size_t Choice(const Param &param, std::initializer_list<const char *> forms)
{
    if (param.Kind != ParamKind::Character)
        Fail(-104);
    std::size_t index = 0;
    for (const char *form : forms) {
        if (Names(param.Text, form))
            return index;
        ++index;
    }
    Fail(-141);
}

WordList Channels(const Param &param)
{
    if (param.Kind == ParamKind::Character)
        Fail(-148);
    if (param.Kind != ParamKind::Expression)
        Fail(-104);
    const std::string &text = param.Text;
    std::size_t pos = 0;
    const auto skipSpace = [&] {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
            ++pos;
    };
    const auto number = [&] {
        skipSpace();
        const std::size_t start = pos;
        std::uint32_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            value = std::min<std::uint32_t>(value * 10 + std::uint32_t(text[pos] - '0'), 1000);
            ++pos;
        }
        if (pos == start)
            Fail(-171);
        skipSpace();
        return value;
    };
    skipSpace();
    if (pos == text.size() || text[pos] != '@')
        Fail(-171);
    ++pos;
    // Every channel listed is checked against the two there are, then their
    // count, then repeats: only the first two need keeping.
    std::size_t listed = 0;
    std::uint32_t kept[2] = {0, 0};
    bool unknown = false;
    const auto list = [&](std::uint32_t channel) {
        if (listed < 2)
            kept[listed] = channel;
        ++listed;
        unknown = unknown || channel < 1 || channel > 2;
    };
    while (true) {
        const std::uint32_t first = number();
        std::uint32_t last = first;
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            last = number();
        }
        // A range is followed only until the list holds too many: (@1:99999) lists three.
        for (std::uint32_t channel = first;; channel = first <= last ? channel + 1 : channel - 1) {
            list(channel);
            if (channel == last || listed > 2)
                break;
        }
        if (pos == text.size())
            break;
        if (text[pos] != ',')
            Fail(-171);
        ++pos;
    }
    if (unknown)
        Fail(-222, "no such channel");
    if (listed > 2)
        Fail(-223, "two channels at most");
    WordList words;
    for (std::size_t i = 0; i < listed; ++i) {
        if (i > 0 && kept[i] == kept[0])
            Fail(-224, "a channel listed twice");
        words.Words[words.Count++] = int(kept[i]) - 1;
    }
    return words;
}

bool LineLevel(const Param &param)
{
    if (param.Kind == ParamKind::Character) {
        if (Names(param.Text, "ON"))
            return true;
        if (Names(param.Text, "OFF"))
            return false;
        Fail(-224, "a line is 0, 1, OFF or ON");
    }
    RequireNumeric(param);
    std::uint64_t level = 0;
    if (!ToInteger(param, 1, level))
        Fail(-224, "a line is 0, 1, OFF or ON");
    return level == 1;
}

LineAddress LineByName(const Param &param)
{
    if (param.Kind != ParamKind::Character)
        Fail(-104);
    // A line's name that names a word or a bit the device lacks is out of
    // range, any other text is no line.
    const core::LineNameReading name = core::ReadLineName(param.Text);
    if (!name.Shaped)
        Fail(-224, "no such line: W0_0 to W1_15");
    if (!name.Line)
        Fail(-222, "no such line: W0_0 to W1_15");
    return {*name.Line / 16, *name.Line % 16};
}

std::vector<LineAddress> Lines(const Params &params, std::size_t first)
{
    if (params.size() <= first)
        Fail(-109);
    std::vector<LineAddress> lines;
    if (params[first].Kind != ParamKind::Character) {
        const int bit = int(Integer(params[first], 0, 15));
        if (params.size() > first + 2)
            Fail(-108);
        const WordList words = params.size() == first + 2 ? Channels(params[first + 1]) : WordList{2, {0, 1}};
        for (std::size_t i = 0; i < words.Count; ++i)
            lines.push_back({words.Words[i], bit});
        return lines;
    }
    for (std::size_t i = first; i < params.size(); ++i)
        lines.push_back(LineByName(params[i]));
    return lines;
}

} // namespace scpi
