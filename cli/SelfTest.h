// selftest: a loopback test of a device whose outputs are wired back to its
// inputs (output bit b drives input line b of both words), with one verdict
// for each input line judged.
#pragma once

#include "Command.h"
#include "Lines.h"
#include "Loopback.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cli {

struct SelfTestSettings {
    std::uint32_t Lines = 0xFFFFFFFF; // the lines judged
    std::uint32_t SettleMs = 1;       // from a write to the read of its response
    std::uint32_t Repeat = 1;         // passes: times the whole set of patterns is played
    KavroPortBuffer Leave{};          // written at the end, word 0 and word 1
};

// The judge of the lines (core/Loopback.h), which the server's *TST? uses too.
using core::Describe;
using core::Judge;
using core::LineVerdict;
using core::SelfTestPatterns;
using core::Verdict;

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
