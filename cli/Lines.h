// The device's lines as the commands name them: 32 input lines, word 0's bits
// 0 to 15 then word 1's, and 16 output lines, one per bit of the value written
// (to both words).
#pragma once

#include <string>

namespace cli {

constexpr int InputLines = 32;
constexpr int OutputLines = 16;

// An input line's name: w0_0 ... w0_15, w1_0 ... w1_15, as selftest's lists and
// reports and the traces' wires call it.
inline std::string LineName(int line)
{
    return 'w' + std::to_string(line / 16) + '_' + std::to_string(line % 16);
}

} // namespace cli
