#include "Reply.h"

#include <charconv>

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

void AppendWord(std::string &reply, std::uint32_t value, int bits, WordFormat format)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    switch (format) {
    case WordFormat::Decimal: {
        char text[10];
        const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
        reply.append(text, end.ptr);
        return;
    }
    case WordFormat::Hexadecimal:
        reply += "#H";
        for (int shift = bits - 4; shift >= 0; shift -= 4)
            reply += Digits[(value >> shift) & 0xF];
        return;
    case WordFormat::Binary:
        reply += "#B";
        for (int shift = bits - 1; shift >= 0; --shift)
            reply += Digits[(value >> shift) & 1];
        return;
    }
}

void AppendDefiniteBlock(std::string &reply, const std::vector<std::uint32_t> &values, int bytes, ByteOrder order)
{
    const std::string length = std::to_string(values.size() * std::size_t(bytes));
    // One byte more for the reply's LF, so that ending the line copies nothing.
    reply.reserve(reply.size() + 2 + length.size() + values.size() * std::size_t(bytes) + 1);
    reply += '#';
    reply += std::to_string(length.size());
    reply += length;
    // Written in place, a million values being a block's usual size.
    const std::size_t at = reply.size();
    reply.resize(at + values.size() * std::size_t(bytes));
    char *out = reply.data() + at;
    const bool normal = order == ByteOrder::Normal;
    if (bytes == 2) {
        for (const std::uint32_t value : values) {
            out[normal ? 0 : 1] = char(value >> 8);
            out[normal ? 1 : 0] = char(value);
            out += 2;
        }
        return;
    }
    for (const std::uint32_t value : values) {
        for (int byte = 0; byte < bytes; ++byte)
            *out++ = char(value >> (normal ? 8 * (bytes - 1 - byte) : 8 * byte));
    }
}

} // namespace scpi
