// selftest: a loopback test of a device whose outputs are wired back to its
// inputs (output bit b drives input line b of both words), with one verdict
// for each input line judged.
#pragma once

#include "Command.h"
#include "Lines.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// Reads a list of lines and ranges, "w0_0-w0_15,w1_3", into a mask; false when
// any item is not a line or a rising range of lines.
bool ParseLineList(const std::string &text, std::uint32_t &lines);

struct SelfTestSettings {
    std::uint32_t Lines = 0xFFFFFFFF; // the lines judged
    std::uint32_t SettleMs = 1;       // from a write to the read of its response
    std::uint32_t Repeat = 1;         // passes: times the whole set of patterns is played
    std::uint16_t Leave = 0;          // written at the end
};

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

struct SelfTestOutcome {
    bool Succeeded = true;
    std::string Sentence;         // why the device failed
    std::size_t Patterns = 0;     // in the set
    std::size_t PatternsRead = 0; // written and read back, over every pass
    std::size_t PassesDone = 0;   // passes with every pattern read back
    bool Interrupted = false;     // stopped on request before the last pattern
    std::vector<LineVerdict> Verdicts; // judged from the passes done; none after a failure
    double Seconds = 0; // how long the test took

    void Fail(std::string sentence)
    {
        Succeeded = false;
        Sentence = std::move(sentence);
    }
};

// Runs the test on a linked and detected device, and leaves the outputs at
// settings.Leave however it ends, after a fault of the library too (tried
// once; a failure of that write is reported only when nothing failed before).
// A stop request (os::CatchStopRequests) ends it before the next pattern,
// during a settling wait too; an interrupted test judges the lines from its
// complete passes, none when it ends before the first is. After each pattern
// read, `progress` (when given) is told how many have been, over every pass.
using SelfTestProgress = std::function<void(std::size_t patternsRead)>;
SelfTestOutcome SelfTest(const SelfTestSettings &settings, const SelfTestProgress &progress = {});

// selftest [--lines LIST] [--settle MS] [--repeat N] [--leave VALUE]
// [--format text|junit] [--output FILE]: links, detects, tests and reports.
Command AddSelfTest(CLI::App &program);

} // namespace cli
