// play: writes a timed pattern to the outputs, each step at its due time from
// the start, and can record the inputs on the same ticks.
#pragma once

#include "Command.h"
#include "DeviceLink.h"
#include "Output.h"
#include "Trace.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli {

struct Step {
    std::int64_t TimeMs = 0; // from the start of the pattern
    std::uint16_t Value = 0; // written to both words
};

// Reads a pattern, one "TIME VALUE" step per line: TIME in whole milliseconds,
// strictly rising; VALUE hexadecimal as the window takes it; blank lines and
// '#' comments allowed. Nothing when it is good, else "NAME:LINE: what is wrong".
std::optional<std::string> ParsePattern(const std::string &text, const std::string &name, std::vector<Step> &steps);

struct PlaySettings {
    std::vector<Step> Steps;
    std::uint64_t Repeat = 1;              // 0: until interrupted
    std::optional<std::uint32_t> PeriodMs; // from the start of one play to the next
};

// Plays on a linked and detected device until the last step (or the end of the
// last period), a stop request or a failure (a write, a read, the output, the
// timer: the outcome's sentence). Steps are due on the 1 ms timer at
// absolute times from the start: a late tick writes the latest step due, never
// the stale ones before it. With a recorder, the inputs are read on every tick
// from the first step on and written with the value last written; every sample
// is flushed before it returns, whatever the end.
core::Outcome Play(const PlaySettings &settings, TraceWriter *recorder, Output *record);

// play FILE [--repeat N --period MS] [--record FILE [--format csv|vcd]]: reads
// and checks the whole pattern before anything reaches the device, then links,
// detects and plays.
Command AddPlay(CLI::App &program);

} // namespace cli
