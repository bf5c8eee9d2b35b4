// What watch writes: its samples in one of three formats, through a buffer that
// the caller flushes at the end and at least once a second.
#pragma once

#include "KavroUSB.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace cli {

enum class TraceFormat { Text, Csv, Vcd };

// Text gathered for a file or standard output. Flush writes it out; a failure
// is kept, and every later flush fails too.
class Output {
public:
    // Standard output when the path is empty; otherwise the file, opened for
    // writing here and closed by Close or the destructor. A file that cannot
    // be opened is a failure from the start.
    explicit Output(const std::string &path = {});
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    std::string &Text() { return Buffer; }
    bool Pending() const { return !Buffer.empty(); }

    // The text, gathered at timeUs: the time of the oldest text not yet
    // written is kept for FlushBefore.
    std::string &TextAt(std::int64_t timeUs)
    {
        if (Buffer.empty())
            OldestUs = timeUs;
        return Buffer;
    }
    // Flushes when waiting to nextUs, the next chance to flush, would leave the
    // oldest text unwritten for a second or more; false after any failure.
    bool FlushBefore(std::int64_t nextUs)
    {
        constexpr std::int64_t MaxWaitUs = 1000000;
        return !Pending() || nextUs - OldestUs < MaxWaitUs || Flush();
    }

    bool Failed() const { return Failure != 0; }

    // Writes out what was gathered; false after any failure to write.
    bool Flush();
    // Flushes and closes a file; false if anything failed to be written.
    bool Close();

    // "Cannot write to '<name>': <reason>." after a failure.
    std::string FailureSentence() const;

private:
    std::FILE *File = stdout;
    std::string Name = "standard output";
    bool Owned = false;
    int Failure = 0;
    std::string Buffer;
    std::int64_t OldestUs = 0;
};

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
};

// text: "0.001000 00FF 1234"; csv: "time_us,word0,word1" then "1000,00FF,1234";
// vcd: a Value Change Dump with one 1-bit wire per input line, w0_0 to w0_15
// (word 0, bit 0 first) and w1_0 to w1_15, in microseconds.
// With outputs (csv and vcd only), the value written beside the inputs: csv
// "time_us,out,word0,word1", vcd wires out_0 to out_15 first.
std::unique_ptr<TraceWriter> MakeTraceWriter(TraceFormat format, const std::string &version, bool withOutputs = false);

} // namespace cli
