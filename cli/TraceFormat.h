// The formats watch and play write their samples in, as the command line
// names them; the writers themselves are the core's (core/Trace.h).
#pragma once

#include "Trace.h" // the writers, in core/

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace cli {

using core::TraceFormat;

// The format of a name on the command line: "text", "csv" or "vcd" (the
// option's choices are checked before; another name is text).
TraceFormat TraceFormatNamed(const std::string &name);

// The format of a trace written to the file at path (given with pathOption,
// such as "--output"): the one given with --format; without one, the one the
// file's name ends in, ".csv" or ".vcd" in any case; else the fallback. A
// --format that is not the one the name ends in is a usage error: nothing,
// once it is printed.
std::optional<TraceFormat> TraceFormatFor(const std::string &pathOption, const std::string &path,
                                          const std::optional<std::string> &given, TraceFormat fallback);

using core::MakeTraceWriter;
using core::TraceWriter;

} // namespace cli
