/*
 * Reads hexadecimal text digit by digit into 32 unsigned bits, with one parser for both
 * conversions: the word to write gets its "$" here and then keeps only the low half.
 */
#include "Conversion.h"

#include <optional>
#include <string>

namespace core {
namespace {

std::optional<std::uint32_t> HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return std::nullopt;
}

[[noreturn]] void ThrowNotAnInteger(std::string_view text)
{
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

} // namespace

std::int32_t StrToInt(std::string_view text)
{
    if (text.size() < 2 || text.front() != '$')
        ThrowNotAnInteger(text);

    std::uint32_t value = 0;
    for (const char c : text.substr(1)) {
        const auto digit = HexDigitValue(c);
        // Tested before the shift, which would push the top digit out: 0x0FFFFFFF still has room
        // for four bits, 0x10000000 has not.
        if (!digit || value > 0x0FFFFFFFu)
            ThrowNotAnInteger(text);
        value = value << 4 | *digit;
    }
    return static_cast<std::int32_t>(value);
}

std::uint16_t WordToWrite(std::string_view text)
{
    std::string marked = "$";
    marked += text;
    // Longer input is cut, not refused: "12345" gives 0x2345.
    return static_cast<std::uint16_t>(StrToInt(marked) & 0xFFFF);
}

} // namespace core
