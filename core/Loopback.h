// The loopback self-test's judge, for a device whose outputs are wired back
// to its inputs (output bit b drives input line b of both words): the
// patterns written, and one verdict for each input line judged from what the
// inputs read back. The selftest command and the instrument's *TST? judge
// with it; running the patterns on the device is theirs.
#pragma once

#include "LineNames.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace core {

// The device's lines: the 32 input lines (InputLines, named by LineName),
// and 16 output lines, one per bit of the value written (to both words).
constexpr int OutputLines = 16;

enum class Verdict { Good, StuckLow, StuckHigh, Inverted, BridgedAnd, BridgedOr, Unstable, Wrong };

struct LineVerdict {
    int Line = 0;
    Verdict Kind = Verdict::Good;
    int Other = -1;             // the line it is bridged with
    int WrongPatterns = 0;      // Wrong: in how many patterns
    std::uint16_t FirstWrong = 0; // Wrong, Unstable: the first pattern that was wrong
};

// "stuck low", "bridged with w1_8 (AND)", "wrong in 3 of 36 patterns, first 0004"...
std::string Describe(const LineVerdict &verdict, std::size_t patterns);

// The patterns, in the order written: all low, all high, a walking one, a
// walking zero, 5555, AAAA.
std::vector<std::uint16_t> SelfTestPatterns();

// The verdict of every judged line, in line order, from what the inputs read
// (word 1 in the high half): reads[pass][pattern] for each pass of the patterns.
std::vector<LineVerdict> Judge(std::uint32_t judged, const std::vector<std::uint16_t> &patterns,
                               const std::vector<std::vector<std::uint32_t>> &reads);

} // namespace core
