// The traces that watch and play write, and that serve's web page gives for
// download: samples in one of three formats, written into a std::string that
// the caller sends on (to a file, at least once a second; to a browser).
#pragma once

#include "KavroUSB.h"

#include <cstdint>
#include <memory>
#include <string>

namespace core {

enum class TraceFormat { Text, Csv, Vcd };

// Formats samples: a sample is the two port words with the time they were read
// in microseconds since the start of watch (or play, or the acquisition), and for play the value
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

} // namespace core
