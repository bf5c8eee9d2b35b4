// watch: reads the port words at a fixed interval and writes what it read.
#pragma once

#include "Command.h"
#include "DeviceLink.h"
#include "Output.h"
#include "Trace.h"

#include <cstdint>
#include <optional>
#include <string>

namespace cli {

struct WatchSettings {
    std::uint32_t IntervalMs = 1;
    std::optional<std::uint64_t> Count;      // stop after this many samples
    std::optional<std::int64_t> DurationUs;  // or once this long has passed
    bool ChangesOnly = false;                // write only samples unlike the one before
    TraceFormat Format = TraceFormat::Text;
};

// Runs on a linked and detected device until the limit, a stop request or a
// failure (a read, the output, the timer: the outcome's sentence). Every
// sample read before the end is written and flushed before it returns,
// whatever the end; the output is then complete in its format.
core::Outcome Watch(const WatchSettings &settings, TraceWriter &writer, Output &output);

// watch [--interval MS] [--count N | --duration SECONDS] [--changes]
// [--format text|csv|vcd] [--output FILE]: links, detects and watches until
// the limit or Ctrl-C.
Command AddWatch(CLI::App &program);

} // namespace cli
