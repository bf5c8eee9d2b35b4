/*
 * Samples the device's two input words at a fixed interval and passes them to a trace writer until
 * a count, a duration, a stop request or a failure ends the run. AddWatch binds the command-line
 * options to a shared WatchOptions, from which RunWatch builds the settings, opens the output,
 * links the device and calls Watch. Stop requests must be caught before the sampling loop starts,
 * or an interrupt would end the process with the trace unfinished.
 */
#include "Watch.h"

#include "DeviceLink.h"
#include "System.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <memory>

namespace cli {
namespace {

bool SameWords(const KavroPortBuffer &a, const KavroPortBuffer &b)
{
    return a.Words[0] == b.Words[0] && a.Words[1] == b.Words[1];
}

} // namespace

core::Outcome Watch(const WatchSettings &settings, TraceWriter &writer, Output &output)
{
    // Widened before multiplying: the largest interval, 0x7FFFFFFF ms, times 1000 does not fit in
    // 32 bits.
    const std::int64_t intervalUs = std::int64_t(settings.IntervalMs) * 1000;

    core::Outcome outcome{true, {}};
    writer.Begin(output.Text());
    if (!output.Flush())
        return {false, output.FailureSentence()};

    // The time stamps count from just before the timer's first expiration.
    const Clock::time_point start = Clock::now();
    os::PeriodicTimer timer(settings.IntervalMs);
    std::uint64_t samples = 0;
    KavroPortBuffer previous{};

    // With a duration, a wait ends at its end too, however long the interval.
    const auto untilEnd = [&]() -> std::int64_t {
        if (!settings.DurationUs)
            return -1;
        // Rounded up to whole milliseconds so the wait does not end early: 300 us left gives (300
        // + 999) / 1000 = 1 ms, not 0. The clamp matters once the end has passed, because Wait
        // takes a negative timeout as no limit.
        return std::max<std::int64_t>(0, (*settings.DurationUs - MicrosecondsSince(start) + 999) / 1000);
    };
    // Stop and Timeout both leave the loop with the outcome still a success.
    while (timer.Wait(untilEnd()) == os::PeriodicTimer::Wake::Tick) {
        const std::int64_t readAt = MicrosecondsSince(start);
        if (settings.DurationUs && readAt >= *settings.DurationUs)
            break;
        // A fault of the library ends watch as a failed read does: what was
        // read so far is still written out.
        const core::PortReading reading = Attempt(core::ReadPort);
        if (!reading.Succeeded) {
            outcome = {false, reading.Sentence};
            break;
        }
        // Every successful read counts towards the limit, even one that ChangesOnly keeps out of
        // the trace. The first is always written, since previous starts as zeros and could equal a
        // real reading.
        const bool first = samples++ == 0;
        if (first || !settings.ChangesOnly || !SameWords(reading.Words, previous))
            writer.Sample(output.TextAt(readAt), readAt, reading.Words);
        previous = reading.Words;
        if (settings.Count && samples >= *settings.Count)
            break;
        // Text waits in the buffer no longer than a second.
        if (!output.FlushBefore(MicrosecondsSince(start) + intervalUs))
            return {false, output.FailureSentence()};
    }

    // Reached after a failed read too, so the writer can still close its trace before the last
    // flush.
    writer.End(output.Text(), MicrosecondsSince(start));
    if (!output.Flush())
        return {false, output.FailureSentence()};
    return outcome;
}

namespace {

// The options as parsed, before they become the settings.
struct WatchOptions {
    WatchSettings Settings;
    std::uint32_t IntervalMs = 1;
    std::uint64_t Count = 0;
    double DurationSeconds = 0;
    std::string Format = "text";
    std::string OutputPath;
    // Kept to tell an option that was given from one left at its default.
    CLI::Option *CountOption = nullptr;
    CLI::Option *DurationOption = nullptr;
};

int RunWatch(WatchOptions &options)
{
    WatchSettings settings = options.Settings;
    settings.IntervalMs = options.IntervalMs;
    if (options.CountOption->count())
        settings.Count = options.Count;
    // A duration below half a microsecond, such as 1e-7 s, rounds to 0 and ends the run before any
    // sample.
    if (options.DurationOption->count())
        settings.DurationUs = std::int64_t(std::llround(options.DurationSeconds * 1e6));
    settings.Format = TraceFormatNamed(options.Format);

    // The output is opened before the device is reached, so a bad path costs
    // the device nothing.
    Output output(options.OutputPath);
    if (output.Failed())
        return Fail(output.FailureSentence());

    core::Outcome outcome;
    {
        Unlink unlink;
        if (auto failure = LinkAndDetect())
            return Fail(*failure);
        // Called after linking, so until here an interrupt still has its default effect.
        os::CatchStopRequests();
        const auto writer = MakeTraceWriter(settings.Format, ProgramVersion());
        outcome = Watch(settings, *writer, output);
    }
    // Close comes first in the condition so that it runs even after a failed watch; its own
    // failure is reported only when there is no earlier one.
    if (!output.Close() && outcome.Succeeded)
        outcome = {false, output.FailureSentence()};
    return outcome.Succeeded ? 0 : Fail(outcome.Sentence);
}

} // namespace

Command AddWatch(CLI::App &program)
{
    CLI::App *watch = program.add_subcommand("watch", "Read at a fixed interval and print what was read");
    // The parser writes into these fields later, so the returned action shares ownership to keep
    // them alive after this function returns.
    const auto options = std::make_shared<WatchOptions>();
    watch->add_option("--interval", options->IntervalMs, "Milliseconds between reads, 1 (default) or more")
        ->type_name("MS")
        ->check(WholeNumber(1, 0x7FFFFFFF));
    options->CountOption = watch->add_option("--count", options->Count, "Stop after N samples")
                               ->type_name("N")
                               ->check(WholeNumber(1, UINT64_MAX));
    options->DurationOption =
        watch
            ->add_option("--duration", options->DurationSeconds,
                         "Stop after that many seconds (default: until interrupted)")
            ->type_name("SECONDS")
            ->check(CLI::Validator(
                [](std::string &text) -> std::string {
                    double seconds = 0;
                    // The upper bound keeps the conversion to microseconds in range: 1e9 s is 1e15
                    // us, well within 64 bits.
                    if (!CLI::detail::lexical_cast(text, seconds) || !std::isfinite(seconds) || seconds <= 0
                        || seconds > 1e9)
                        return "SECONDS must be a number above 0: " + text;
                    return {};
                },
                "", "positive"));
    options->CountOption->excludes(options->DurationOption);
    watch->add_flag("--changes", options->Settings.ChangesOnly,
                    "Print only samples whose words differ from the previous one");
    watch->add_option("--format", options->Format,
                      "text (default): \"<seconds since start, 6 decimals> 00FF 1234\";\n"
                      "csv: header \"time_us,word0,word1\", then \"1000,00FF,1234\";\n"
                      "vcd: a Value Change Dump, 1 us timescale, one wire per input line\n"
                      "(w0_0 to w0_15, w1_0 to w1_15), only changes")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "csv", "vcd"}));
    watch->add_option("--output", options->OutputPath, "Write there instead of standard output")->type_name("FILE");
    return {watch, [options] { return RunWatch(*options); }};
}

} // namespace cli
