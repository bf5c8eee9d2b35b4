// The device's lines by name, as the self-test's reports, the traces' wires
// and every command that takes a line write them: w0_0 ... w0_15 for word 0's
// bits, w1_0 ... w1_15 for word 1's. The one reader of those names, for the
// command line, the triggers and the instrument alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// The device's 32 input lines, word 0's bits 0 to 15 then word 1's.
constexpr int InputLines = 32;

// An input line's name: w0_0 ... w0_15, w1_0 ... w1_15.
inline std::string LineName(int line)
{
    return 'w' + std::to_string(line / 16) + '_' + std::to_string(line % 16);
}

// What a text is as a line's name. Shaped: a w (either case), the word's
// number, '_' and the bit's number, each number without leading zeros; its
// Line (0 to 31) when the device has that word (0 or 1) and bit (0 to 15).
// So "W1_4" is line 20, "w2_0" and "w0_16" are shaped but no line, and "w0",
// "w0_03" and "w0_3 " are not shaped.
struct LineNameReading {
    bool Shaped = false;
    std::optional<int> Line;
};
LineNameReading ReadLineName(std::string_view text);

// The line a name names, or nothing.
inline std::optional<int> LineNumber(std::string_view name)
{
    return ReadLineName(name).Line;
}

} // namespace core
