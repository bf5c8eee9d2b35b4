#include "Trace.h"

#include "DeviceLink.h"
#include "LineNames.h"
#include "Loopback.h"

#include <cstdio>
#include <ctime>

namespace core {
namespace {

void AppendDecimal(std::string &out, std::int64_t number)
{
    char digits[24];
    const int length = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(number));
    out.append(digits, std::size_t(length));
}

class TextWriter final : public TraceWriter {
public:
    void Begin(std::string &) override {}
    void Sample(std::string &out, std::int64_t timeUs, std::uint16_t, const KavroPortBuffer &words) override
    {
        char seconds[32];
        const int length = std::snprintf(seconds, sizeof seconds, "%lld.%06lld ",
                                         static_cast<long long>(timeUs / 1000000),
                                         static_cast<long long>(timeUs % 1000000));
        out.append(seconds, std::size_t(length));
        out += PortText(words);
        out += '\n';
    }
    void End(std::string &, std::int64_t) override {}
};

class CsvWriter final : public TraceWriter {
public:
    explicit CsvWriter(bool withOutputs) : WithOutputs(withOutputs) {}

    void Begin(std::string &out) override
    {
        out += WithOutputs ? "time_us,out,word0,word1\n" : "time_us,word0,word1\n";
    }
    void Sample(std::string &out, std::int64_t timeUs, std::uint16_t written, const KavroPortBuffer &words) override
    {
        AppendDecimal(out, timeUs);
        out += ',';
        if (WithOutputs) {
            out += WordText(written);
            out += ',';
        }
        std::string text = PortText(words);
        text[4] = ',';
        out += text;
        out += '\n';
    }
    void End(std::string &, std::int64_t) override {}

private:
    bool WithOutputs;
};

// A Value Change Dump: the definitions, the first sample's values as the
// initial dump, then a time stamp and the changed bits for every sample that
// changes any, and the end time last, so the last values have a length.
class VcdWriter final : public TraceWriter {
public:
    VcdWriter(std::string version, bool withOutputs, bool withTrigger)
        : Version(std::move(version)), WithOutputs(withOutputs), WithTrigger(withTrigger)
    {
    }

    void Begin(std::string &out) override
    {
        char date[64] = "";
        const std::time_t now = std::time(nullptr);
        if (const std::tm *utc = std::gmtime(&now))
            std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", utc);
        out += "$date ";
        out += date;
        out += " $end\n$version ";
        out += Version;
        out += WithOutputs ? " $end\n$comment the value written to the outputs and the two 16-bit input words of the "
                             "device, one wire per line $end\n"
                           : " $end\n$comment the two 16-bit input words of the device, one wire per line $end\n";
        out += "$timescale 1 us $end\n$scope module device $end\n";
        if (WithOutputs)
            for (int line = InputLines; line < InputLines + OutputLines; ++line)
                Declare(out, line, "out_" + std::to_string(line - InputLines));
        for (int line = 0; line < InputLines; ++line)
            Declare(out, line, LineName(line));
        if (WithTrigger)
            Declare(out, TriggerWire, "trigger");
        out += "$upscope $end\n$enddefinitions $end\n";
    }

    void Sample(std::string &out, std::int64_t timeUs, std::uint16_t written, const KavroPortBuffer &words) override
    {
        std::uint64_t bits = std::uint64_t(words.Words[0]) | std::uint64_t(words.Words[1]) << 16;
        if (WithOutputs)
            bits |= std::uint64_t(written) << InputLines;
        if (Marking)
            bits |= std::uint64_t(1) << TriggerWire;
        Marking = false;
        if (Started && bits == Bits)
            return;
        // Time stamps only grow; a sample read in the same microsecond as the
        // one before it (as a free-running watch reads) joins that one.
        if (!Started || timeUs > LastTime) {
            out += '#';
            AppendDecimal(out, timeUs);
            out += '\n';
            LastTime = timeUs;
        }
        if (!Started)
            out += "$dumpvars\n";
        // Changed lines are found with a mask on bits ^ Bits: g++ 12.2 at -O1
        // and above miscompiles the same test written as a comparison of the
        // two bits as bools (dropping or misplacing changes).
        const std::uint64_t changed = bits ^ Bits;
        const int lines = WithOutputs ? InputLines + OutputLines : InputLines;
        for (int line = 0; line < lines; ++line)
            Change(out, line, bits, changed);
        if (WithTrigger)
            Change(out, TriggerWire, bits, changed);
        if (!Started)
            out += "$end\n";
        Started = true;
        Bits = bits;
    }

    void End(std::string &out, std::int64_t timeUs) override
    {
        if (Started && timeUs > LastTime) {
            out += '#';
            AppendDecimal(out, timeUs);
            out += '\n';
            LastTime = timeUs;
        }
    }

    void Trigger() override { Marking = true; }

private:
    // The trigger's wire, after the inputs and the outputs.
    static constexpr int TriggerWire = InputLines + OutputLines;

    // One letter per wire: 'A' to 'Z' from word 0 bit 0, then 'a' to 'f' to word
    // 1 bit 15, then 'g' to 'v' for output bits 0 to 15, 'w' for the trigger.
    // Letters, so no reader mistakes one for a time stamp ('#') or a keyword ('$').
    static char Identifier(int line) { return line < 26 ? char('A' + line) : char('a' + line - 26); }

    // The wire's value when it changed, or in the initial dump.
    void Change(std::string &out, int line, std::uint64_t bits, std::uint64_t changed) const
    {
        const std::uint64_t mask = std::uint64_t(1) << line;
        if (Started && !(changed & mask))
            return;
        out += (bits & mask) ? '1' : '0';
        out += Identifier(line);
        out += '\n';
    }

    static void Declare(std::string &out, int line, const std::string &name)
    {
        out += "$var wire 1 ";
        out += Identifier(line);
        out += ' ';
        out += name;
        out += " $end\n";
    }

    std::string Version;
    bool WithOutputs;
    bool WithTrigger;
    bool Marking = false; // the next sample is the trigger's
    bool Started = false;
    std::uint64_t Bits = 0;
    std::int64_t LastTime = 0;
};

} // namespace

std::unique_ptr<TraceWriter> MakeTraceWriter(TraceFormat format, const std::string &version, bool withOutputs,
                                             bool withTrigger)
{
    switch (format) {
    case TraceFormat::Csv:
        return std::make_unique<CsvWriter>(withOutputs);
    case TraceFormat::Vcd:
        return std::make_unique<VcdWriter>(version, withOutputs, withTrigger);
    case TraceFormat::Text:
        break;
    }
    return std::make_unique<TextWriter>();
}

} // namespace core
