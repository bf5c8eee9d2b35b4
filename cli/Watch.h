// watch: reads the port words at a fixed interval and writes what it read.
#pragma once

#include "Command.h"
#include "DeviceLink.h"
#include "Output.h"
#include "TraceFormat.h"
#include "Trigger.h"

#include <cstdint>
#include <optional>
#include <string>

namespace cli {

// The longest --interval, in milliseconds.
constexpr std::uint64_t MostIntervalMs = 0x7FFFFFFF;

// --interval's value in microseconds: milliseconds with at most three
// decimals ("0.25" is 250), from 0 to MostIntervalMs; "min" (or 0) is 0,
// free-running. Nothing for anything else.
std::optional<std::uint64_t> IntervalMicroseconds(const std::string &text);

struct WatchSettings {
    std::uint64_t IntervalUs = 1000; // 0: free-running, each read starting when the last one returned
    std::optional<std::uint64_t> Count;      // stop after this many samples
    std::optional<std::int64_t> DurationUs;  // or once this long has passed (after the first sample)
    bool ChangesOnly = false;                // write only samples unlike the one before
    TraceFormat Format = TraceFormat::Text;

    // A trigger: nothing is written until a sample meets the condition; then
    // the Pre samples read before it, its own (marked in a VCD) and those
    // after it. Count then counts the samples written from the first of Pre.
    std::optional<core::TriggerCondition> Trigger;
    std::uint64_t Pre = 0;
};

struct WatchOutcome {
    bool Succeeded = true;
    std::string Sentence; // why it failed: a read, the output, the timer

    // Interval k is due k intervals after the start. A sample belongs to the
    // latest interval due when it is read (or the one after its sample
    // before's, should the clock say otherwise), so a tick that comes late
    // takes one sample, and the intervals it came late by are passed over.
    std::uint64_t Samples = 0;   // samples taken
    std::uint64_t Intervals = 0; // the intervals the run spanned: to its last sample's, or with a
                                 // duration that ran out every interval due within it
};

// "watch: 5 of 10 intervals passed over" when any interval went without its
// sample, else nothing.
std::optional<std::string> PassedOverReport(const WatchOutcome &outcome);

// Runs on a linked and detected device until the limit, a stop request or a
// failure (a read, the output, the timer: the outcome's sentence). The first
// sample is taken at the start whatever the limit, so a duration shorter than
// the interval takes that one. Every sample read before the end is written
// and flushed before it returns, whatever the end; the output is then
// complete in its format.
WatchOutcome Watch(const WatchSettings &settings, TraceWriter &writer, Output &output);

// watch [--interval MS|min] [--count N | --duration SECONDS] [--changes]
// [--format text|csv|vcd] [--output FILE] [--trigger CONDITION [--pre N]]:
// links, detects and watches until
// the limit or Ctrl-C, then says how many intervals it passed over, if any.
Command AddWatch(CLI::App &program);

} // namespace cli
