#include "SelfTest.h"

#include "DeviceLink.h"
#include "Output.h"
#include "Report.h"
#include "System.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace cli {

SelfTestOutcome SelfTest(const SelfTestSettings &settings, const SelfTestProgress &progress)
{
    SelfTestOutcome outcome;
    const std::vector<std::uint16_t> patterns = SelfTestPatterns();
    std::vector<std::vector<std::uint32_t>> reads(settings.Repeat, std::vector<std::uint32_t>(patterns.size()));

    const Clock::time_point start = Clock::now();
    // A fault of the library ends the test as a failed call does; a stop
    // request ends it before the next pattern.
    const auto going = [&] {
        outcome.Interrupted = outcome.Interrupted || os::StopRequested();
        return outcome.Succeeded && !outcome.Interrupted;
    };
    for (auto &pass : reads) {
        std::size_t p = 0;
        for (; p < patterns.size() && going(); ++p) {
            const core::Outcome written = Attempt([&] { return core::WritePort(patterns[p]); });
            if (!written.Succeeded) {
                outcome.Fail(written.Sentence);
                break;
            }
            if (settings.SettleMs > 0) {
                // The system's periodic timer waits to the millisecond, where a
                // sleep on Windows could last a whole scheduler tick (15.6 ms).
                os::PeriodicTimer settle(settings.SettleMs);
                settle.Wait(); // its first expiration, at once
                if (settle.Wait() == os::PeriodicTimer::Wake::Stop) {
                    outcome.Interrupted = true; // this pattern is not read
                    break;
                }
            }
            const core::PortReading reading = Attempt(core::ReadPort);
            if (!reading.Succeeded) {
                outcome.Fail(reading.Sentence);
                break;
            }
            pass[p] = std::uint32_t(reading.Words.Words[0]) | std::uint32_t(reading.Words.Words[1]) << 16;
            ++outcome.PatternsRead;
            if (progress)
                progress(outcome.PatternsRead);
        }
        if (p < patterns.size())
            break; // failed or interrupted within this pass
        ++outcome.PassesDone;
    }
    // The outputs are left as asked even after a failure, tried once even after
    // a fault; a failure of this write is reported only when nothing failed
    // before it.
    const core::Outcome left = Attempt([&] { return core::WritePortWords(settings.Leave); });
    if (outcome.Succeeded && !left.Succeeded)
        outcome.Fail(left.Sentence);
    outcome.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    outcome.Patterns = patterns.size();
    // An interrupted test is judged from its complete passes, as a shorter
    // --repeat would have been; what was read before a failure is not judged.
    reads.resize(outcome.PassesDone);
    if (outcome.Succeeded && outcome.PassesDone > 0)
        outcome.Verdicts = Judge(settings.Lines, patterns, reads);
    return outcome;
}

namespace {

// "42 s", "3 min 05 s", "2 h 07 min": a time left, rounded up.
std::string Duration(double seconds)
{
    const auto whole = static_cast<unsigned long long>(std::max(0.0, seconds) + 0.999);
    char text[48];
    if (whole < 60)
        std::snprintf(text, sizeof text, "%llu s", whole);
    else if (whole < 3600)
        std::snprintf(text, sizeof text, "%llu min %02llu s", whole / 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%llu h %02llu min", whole / 3600, whole / 60 % 60);
    return text;
}

// How far a long test has come, on standard error when a person watches it
// there: "selftest: 959 of 100000 passes, 1 h 02 min left", rewritten in place
// (a carriage return, no newline). Nothing in a file or a pipe, where a log
// would fill with such lines, and nothing for a test that ends within a second.
class ProgressLine {
public:
    ProgressLine(std::uint32_t passes, std::size_t patterns)
        : Shown(os::IsTerminal(stderr)), Passes(passes), Patterns(patterns), Start(Clock::now())
    {
    }
    ~ProgressLine() { Clear(); }
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    // After each pattern read, over every pass: at most four times a second.
    void Update(std::size_t patternsRead)
    {
        if (!Shown)
            return;
        const Clock::time_point now = Clock::now();
        if (now - Start < FirstAfter || (Widest > 0 && now - Last < Every))
            return;
        Last = now;
        const double elapsed = std::chrono::duration<double>(now - Start).count();
        const std::size_t total = Patterns * Passes;
        const double left = elapsed / double(patternsRead) * double(total - patternsRead);
        char text[128];
        std::snprintf(text, sizeof text, "selftest: %zu of %lu passes, %s left", patternsRead / Patterns,
                      static_cast<unsigned long>(Passes), Duration(left).c_str());
        const std::size_t width = std::strlen(text);
        // A shorter line than the one before leaves no trailing characters.
        std::fprintf(stderr, "\r%s%*s", text, int(Widest > width ? Widest - width : 0), "");
        std::fflush(stderr);
        Widest = std::max(Widest, width);
    }

    // Blanks the line and puts the cursor back at its start, where the report
    // or an error sentence then begins. Two more columns cover the "^C" that a
    // terminal echoes after the line when Ctrl-C stops the test.
    void Clear()
    {
        if (Widest == 0)
            return;
        std::fprintf(stderr, "\r%*s\r", int(Widest + 2), "");
        std::fflush(stderr);
        Widest = 0;
    }

private:
    static constexpr std::chrono::milliseconds FirstAfter{1000};
    static constexpr std::chrono::milliseconds Every{250};
    const bool Shown;
    const std::uint32_t Passes;
    const std::size_t Patterns;
    const Clock::time_point Start;
    Clock::time_point Last;
    std::size_t Widest = 0; // of the lines written; 0 while none is shown
};

// The options as parsed, before they become the settings.
struct SelfTestOptions {
    SelfTestSettings Settings;
    std::string Format = "text";
    std::string OutputPath;
    std::string Leave = "0";
};

int RunSelfTest(SelfTestOptions &options)
{
    SelfTestSettings settings = options.Settings;
    const std::optional<std::uint16_t> leave = WordArgument(options.Leave);
    if (!leave)
        return ExitUsage;
    settings.Leave = {{*leave, *leave}};
    const ReportFormat format = options.Format == "junit" ? ReportFormat::JUnit : ReportFormat::Text;

    Output output(options.OutputPath);
    if (output.Failed())
        return Fail(output.FailureSentence());

    // Once the output is open, a report is written however the test ends: one
    // that failed, the device's fault included, says so and judges no line.
    SelfTestOutcome outcome;
    outcome.Patterns = SelfTestPatterns().size();
    {
        Unlink unlink;
        if (auto failure = LinkAndDetect())
            outcome.Fail(*failure);
        else {
            os::CatchStopRequests();
            ProgressLine shown(settings.Repeat, outcome.Patterns);
            outcome = SelfTest(settings, [&shown](std::size_t read) { shown.Update(read); });
        }
    }
    WriteReport(output.Text(), format, outcome, settings);
    const bool written = output.Close();
    if (!outcome.Succeeded)
        return Fail(outcome.Sentence);
    if (!written)
        Fail(output.FailureSentence());
    // Stopped on request: the report is out and the outputs are left, so the
    // process ends as the request would have ended it.
    if (outcome.Interrupted)
        os::EndAsStopRequested();
    if (!written)
        return ExitFailure;
    for (const LineVerdict &verdict : outcome.Verdicts)
        if (verdict.Kind != Verdict::Good)
            return ExitFaulty;
    return 0;
}

} // namespace

Command AddSelfTest(CLI::App &program)
{
    CLI::App *selftest =
        program.add_subcommand("selftest", "Test a device whose outputs are wired back to its inputs, line by line");
    const auto options = std::make_shared<SelfTestOptions>();
    selftest
        ->add_option("--lines", options->Settings.Lines,
                     "The input lines judged, by name and range: w0_0-w0_15,w1_3 (default: all 32);\n"
                     "the others are read but not judged")
        ->type_name("LIST")
        ->transform(CLI::Validator(
            [](std::string &text) -> std::string {
                std::uint32_t lines = 0;
                if (!ParseLineList(text, lines))
                    return "not a list of input lines such as w0_0-w0_15,w1_3: " + text;
                text = std::to_string(lines);
                return {};
            },
            "", "lines"));
    selftest
        ->add_option("--settle", options->Settings.SettleMs,
                     "Milliseconds from each write to its read, 1 (default), 0 or more")
        ->type_name("MS")
        ->check(WholeNumber(0, 60000));
    selftest->add_option("--repeat", options->Settings.Repeat, "Run the whole set of patterns N times (default 1)")
        ->type_name("N")
        ->check(WholeNumber(1, 100000));
    selftest->add_option("--leave", options->Leave, "Leave the outputs at VALUE, hexadecimal (default 0000)")
        ->type_name("VALUE");
    selftest
        ->add_option("--format", options->Format,
                     "text (default): \"32 lines, 36 patterns: 31 good, 1 faulty\", then one line per\n"
                     "faulty line: \"w0_3  stuck low\"; junit: a JUnit XML report, one test case per line")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "junit"}));
    selftest->add_option("--output", options->OutputPath, "Write the report there instead of standard output")
        ->type_name("FILE");
    return {selftest, [options] { return RunSelfTest(*options); }};
}

} // namespace cli
