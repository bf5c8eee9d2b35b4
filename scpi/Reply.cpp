/*
 * Produces reply data in two ways: the Append functions add to a string the caller owns, text for
 * single words or a complete block, while WriteBlockWords puts raw bytes at a pointer and writes
 * no block header. It picks one loop for the word selection and byte order before it starts, so
 * that no such choice is left to be made for each sample.
 */
#include "Reply.h"

#include <bit>
#include <charconv>
#include <cstring>

namespace scpi {

// ReadString undoes this doubling, so a quoted text read back as a parameter is the same text.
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
        // Ten characters hold 4294967295, the largest value, so the conversion cannot run out of
        // room and its error code is not looked at.
        char text[10];
        const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
        reply.append(text, end.ptr);
        return;
    }
    case WordFormat::Hexadecimal:
        reply += "#H";
        // Starts at the top digit, so leading zeros are written: 255 in 16 bits gives 00FF. Bits
        // above the width are dropped here and in binary, but not in decimal.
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
    // The length counts bytes, not values: 1000 values of 2 bytes begin "#42000", and an empty
    // list gives "#10".
    const std::string length = std::to_string(values.size() * std::size_t(bytes));
    // One byte more for the reply's LF, so that ending the line copies nothing.
    reply.reserve(reply.size() + 2 + length.size() + values.size() * std::size_t(bytes) + 1);
    reply += '#';
    reply += std::to_string(length.size());
    reply += length;
    // Written in place, a million values being a block's usual size.
    const std::size_t at = reply.size();
    reply.resize(at + values.size() * std::size_t(bytes));
    // Taken after the resize, which could move the buffer; nothing may be appended while `out` is
    // in use.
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
        // With 4 bytes the shifts run 24, 16, 8, 0 in normal order and 0, 8, 16, 24 when swapped.
        for (int byte = 0; byte < bytes; ++byte)
            *out++ = char(value >> (normal ? 8 * (bytes - 1 - byte) : 8 * byte));
    }
}

namespace {

// One loop for each layout, simple enough for the compiler to turn into
// vector instructions: a million samples are a block's usual size.
template <bool Swap, bool Normal>
char *BothWords(char *out, std::span<const std::uint32_t> inputs)
{
    for (std::uint32_t both : inputs) {
        // The low half is written first, so exchanging the halves puts word 1 ahead.
        if (Swap)
            both = both >> 16 | both << 16;
        // Swaps the bytes within each half: 0x11223344 becomes 0x22114433, which goes out lowest
        // byte first as 33 44 11 22, both words with their high byte leading.
        if (Normal)
            both = (both >> 8 & 0x00FF00FFu) | (both & 0x00FF00FFu) << 8;
        if constexpr (std::endian::native == std::endian::little) {
            // A copy rather than a store through a cast pointer, as `out` need not be aligned. The
            // other branch writes the same byte order by hand.
            std::memcpy(out, &both, 4);
        } else {
            out[0] = char(both);
            out[1] = char(both >> 8);
            out[2] = char(both >> 16);
            out[3] = char(both >> 24);
        }
        out += 4;
    }
    return out;
}

template <bool Normal>
char *OneWord(char *out, std::span<const std::uint32_t> inputs, int shift)
{
    for (const std::uint32_t both : inputs) {
        const std::uint32_t word = both >> shift;
        out[Normal ? 0 : 1] = char(word >> 8);
        out[Normal ? 1 : 0] = char(word);
        out += 2;
    }
    return out;
}

} // namespace

// `out` needs room for 2 bytes per listed word and sample. The list must not be empty, and of two
// words just the first is looked at; the other is taken to be the remaining one.
char *WriteBlockWords(char *out, std::span<const std::uint32_t> inputs, std::span<const int> words, ByteOrder order)
{
    const bool normal = order == ByteOrder::Normal;
    if (words.size() == 1)
        return normal ? OneWord<true>(out, inputs, 16 * words[0]) : OneWord<false>(out, inputs, 16 * words[0]);
    // Word 0 first is the low half first; word 1 first swaps the halves.
    const bool swap = words[0] == 1;
    if (swap)
        return normal ? BothWords<true, true>(out, inputs) : BothWords<true, false>(out, inputs);
    return normal ? BothWords<false, true>(out, inputs) : BothWords<false, false>(out, inputs);
}

} // namespace scpi
