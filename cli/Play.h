// play: writes a timed pattern to the outputs, each step at its due time from
// the start, and can record the inputs on the same ticks.
#pragma once

#include "Command.h"
#include "DeviceLink.h"
#include "Output.h"
#include "TraceFormat.h"

#include <algorithm>
#include <cstdint>
#include <memory>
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

struct PlayOutcome {
    bool Succeeded = true;
    std::string Sentence; // why it failed: a write, a read, the output, the timer

    // A step counts as late when it is written more than this after its due time.
    static constexpr std::int64_t LateUs = 1000;
    std::uint64_t Written = 0; // steps written
    std::uint64_t Late = 0;    // of them, late
    std::int64_t LatestUs = 0; // the lateness of the latest of them

    void NoteLateness(std::int64_t us)
    {
        ++Written;
        if (us > LateUs) {
            ++Late;
            LatestUs = std::max(LatestUs, us);
        }
    }
};

// "play: 3 of 1000 steps written late, the latest by 2.4 ms" when any step
// was late, else nothing.
std::optional<std::string> LatenessReport(const PlayOutcome &outcome);

// Where play records the inputs: the file (or standard output) and the
// trace's writer, with the outputs beside the inputs.
struct Recording {
    Recording(const std::string &path, TraceFormat format)
        : File(path), Writer(MakeTraceWriter(format, ProgramVersion(), true))
    {
    }
    Output File;
    std::unique_ptr<TraceWriter> Writer;
};

// Plays on a linked and detected device until the last step (or the end of the
// last period), a stop request or a failure (a write, a read, the output, the
// timer: the outcome's sentence). Every step is written once, in order, at its
// due time on the 1 ms timer, absolute from the start: a step that falls due
// while the program is held up (a slow device, a busy machine) is written as
// soon as it can be, and the steps after it keep their own times. With a
// recording (null for none), the inputs are read after every write and on
// every tick in between, from the first step on, and written with the value
// last written; the recording reaches its file at least once a second, and
// every sample is flushed before it returns, whatever the end.
PlayOutcome Play(const PlaySettings &settings, Recording *recording);

// play FILE [--repeat N --period MS] [--record FILE [--format csv|vcd]]: reads
// and checks the whole pattern and the options (a recording that would
// overwrite the pattern's own file among them) before anything reaches the
// device, then links, detects and plays.
Command AddPlay(CLI::App &program);

} // namespace cli
