/*
 * Turns values into the text and bytes of replies, each function building and returning its own
 * string and keeping no state.
 */
#include "Reply.h"

namespace scpi {

std::string QuotedString(std::string_view text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    quoted += '"';
    return quoted;
}

std::string FormatWord(std::uint32_t value, int bits, WordFormat format)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    switch (format) {
    case WordFormat::Decimal:
        return std::to_string(value);
    case WordFormat::Hexadecimal: {
        std::string text = "#H";
        // Goes down from the top digit four bits at a time, so leading zeros stay: 255 in 16 bits
        // uses shifts 12, 8, 4 and 0.
        for (int shift = bits - 4; shift >= 0; shift -= 4)
            text += Digits[(value >> shift) & 0xF];
        return text;
    }
    case WordFormat::Binary: {
        std::string text = "#B";
        for (int shift = bits - 1; shift >= 0; --shift)
            text += Digits[(value >> shift) & 1];
        return text;
    }
    }
    return {};
}

std::string DefiniteBlock(const std::vector<std::uint32_t> &values, int bytes, ByteOrder order)
{
    // The length counts bytes, not values: 100 values of 2 bytes give 200, which has three digits,
    // so the block starts with #3200.
    const std::string length = std::to_string(values.size() * std::size_t(bytes));
    std::string block = '#' + std::to_string(length.size()) + length;
    block.reserve(block.size() + values.size() * std::size_t(bytes));
    for (const std::uint32_t value : values)
        for (int byte = 0; byte < bytes; ++byte) {
            // For 0x1234 in 2 bytes, Normal shifts by 8 and then 0, and Swapped by 0 and then 8.
            const int shift = order == ByteOrder::Normal ? 8 * (bytes - 1 - byte) : 8 * byte;
            block += char((value >> shift) & 0xFF);
        }
    return block;
}

} // namespace scpi
