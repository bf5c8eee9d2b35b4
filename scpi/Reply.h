// How the instrument writes the data of its replies: string response data,
// words in the chosen number format, IEEE 488.2 definite-length blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace scpi {

// FORMat:DIGital: how words appear in ASCII replies.
enum class WordFormat { Decimal, Hexadecimal, Binary };

// FORMat:BORDer: NORMal puts the most significant byte first, as IEEE 488.2
// says; SWAPped the least significant first, as a PC keeps them.
enum class ByteOrder { Normal, Swapped };

// Text in double quotes, a quote inside doubled: "say ""hi""".
std::string QuotedString(std::string_view text);

// Appends a value of `bits` bits (16 for a word, 32 for a long word) as
// FORMat:DIGital says: 255, #H00FF, #B0000000011111111. Hexadecimal and binary
// replies have every digit of the width, so that columns line up.
void AppendWord(std::string &reply, std::uint32_t value, int bits, WordFormat format);

// Appends the values as AppendWord writes each, ',' between them. Inline, as
// DIG:DATA? writes its two words with it on every query.
inline void AppendWords(std::string &reply, std::span<const std::uint32_t> values, int bits, WordFormat format)
{
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            reply += ',';
        AppendWord(reply, values[i], bits, format);
    }
}

// Appends a definite-length block of unsigned integers of `bytes` bytes each
// (2 or 4): #<digits of the length><length><data>.
void AppendDefiniteBlock(std::string &reply, const std::vector<std::uint32_t> &values, int bytes, ByteOrder order);

// Writes the words of samples into a block's data, 2 bytes a word, and gives
// where the data ends: for each sample's `inputs` (word 0 in the low half,
// word 1 in the high, as core::InputBits packs them) the words `words` lists,
// in its order (one of 0 and 1, or both).
char *WriteBlockWords(char *out, std::span<const std::uint32_t> inputs, std::span<const int> words, ByteOrder order);

} // namespace scpi
