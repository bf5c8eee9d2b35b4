#include "LineNames.h"

#include <cstddef>
#include <cstdint>

namespace core {

namespace {

// A number's digits from `pos`, without a leading zero (a lone 0 is one):
// false for none or a leading zero. The value stops growing past any line's,
// so that a long number is no line rather than an overflow.
bool Number(std::string_view text, std::size_t &pos, std::uint32_t &value)
{
    const std::size_t start = pos;
    value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + std::uint32_t(text[pos++] - '0');
        if (value > 1000)
            value = 1000;
    }
    const std::size_t digits = pos - start;
    return digits > 0 && !(digits > 1 && text[start] == '0');
}

} // namespace

LineNameReading ReadLineName(std::string_view text)
{
    LineNameReading reading;
    std::size_t pos = 1;
    std::uint32_t word = 0, bit = 0;
    reading.Shaped = !text.empty() && (text[0] == 'w' || text[0] == 'W') && Number(text, pos, word) &&
                     pos < text.size() && text[pos++] == '_' && Number(text, pos, bit) && pos == text.size();
    if (reading.Shaped && word <= 1 && bit <= 15)
        reading.Line = int(word * 16 + bit);
    return reading;
}

} // namespace core
