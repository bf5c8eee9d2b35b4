// What watch and play write: their samples in one of three formats, gathered
// in an Output that the caller flushes at the end and at least once a second.
#pragma once

#include "KavroUSB.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace cli {

enum class TraceFormat { Text, Csv, Vcd };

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

// Formats samples: a sample is the two port words with the time they were read
// in microseconds since the start of watch (or play), and for play the value
// last written to the outputs.
class TraceWriter {
public:
    virtual ~TraceWriter() = default;
    // Everything before the first sample (a header, the signal definitions).
    virtual void Begin(std::string &out) = 0;
    void Sample(std::string &out, std::int64_t timeUs, const KavroPortBuffer &words) { Sample(out, timeUs, 0, words); }
    // The written value shows only in a writer made with outputs.
    virtual void Sample(std::string &out, std::int64_t timeUs, std::uint16_t written, const KavroPortBuffer &words) = 0;
    // Everything after the last sample; timeUs is when watch ended.
    virtual void End(std::string &out, std::int64_t timeUs) = 0;
    // The next sample is the trigger's: a writer made with a trigger marks it.
    virtual void Trigger() {}
};

// text: "0.001000 00FF 1234"; csv: "time_us,word0,word1" then "1000,00FF,1234";
// vcd: a Value Change Dump with one 1-bit wire per input line, w0_0 to w0_15
// (word 0, bit 0 first) and w1_0 to w1_15, in microseconds.
// With outputs (csv and vcd only), the value written beside the inputs: csv
// "time_us,out,word0,word1", vcd wires out_0 to out_15 first.
// With a trigger (vcd only), a wire "trigger" last, 1 from the trigger's
// sample to the next sample, 0 elsewhere; text and csv show the trigger's
// sample as any other.
std::unique_ptr<TraceWriter> MakeTraceWriter(TraceFormat format, const std::string &version, bool withOutputs = false,
                                             bool withTrigger = false);

} // namespace cli
