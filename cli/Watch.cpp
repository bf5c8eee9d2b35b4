/*
 * Samples the device's inputs at a paced interval and writes them through a TraceWriter into an
 * Output. AddWatch declares the options, and RunWatch turns them into WatchSettings, opens the
 * output, links the device and calls Watch. Watch's loop waits for the pacer, reads the port, and
 * either writes the sample or holds it in a window until the trigger comes. Samples and time
 * stamps share one clock start, which also lets the outcome tell how many intervals went by
 * without a sample.
 */
#include "Watch.h"

#include "DeviceLink.h"
#include "Pacer.h"
#include "System.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace cli {
namespace {

bool SameWords(const KavroPortBuffer &a, const KavroPortBuffer &b)
{
    return a.Words[0] == b.Words[0] && a.Words[1] == b.Words[1];
}

// A sample read, as the trigger's window keeps it until the trigger.
struct WatchSample {
    // Time since the start of watch, taken when the pacer ticked, so a sample held back for the
    // trigger keeps its own time.
    std::int64_t TimeUs = 0;
    KavroPortBuffer Words{};
};

} // namespace

// Converts by whole-number arithmetic, so no rounding creeps in. "1.5" gives whole 1 and fraction
// 5, padded to 500, hence 1500 us; "0.001" gives 1. The result 0 means free-running, and nothing
// means that the text is malformed or out of range.
std::optional<std::uint64_t> IntervalMicroseconds(const std::string &text)
{
    if (text == "min" || text == "MIN")
        return 0;
    // Digits, then at most three after a point: whole microseconds.
    std::uint64_t whole = 0;
    std::size_t pos = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        // The limit is tested after each digit, so a long string of digits is refused before the
        // value can overflow.
        whole = whole * 10 + std::uint64_t(text[pos] - '0');
        if (whole > MostIntervalMs)
            return std::nullopt;
    }
    // Remembers whether a digit came before the point: ".5" and "5." are both accepted, a lone "."
    // is not.
    const bool digits = pos > 0;
    std::uint64_t fraction = 0;
    std::size_t decimals = 0;
    if (pos < text.size() && text[pos] == '.') {
        for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++decimals) {
            // A fourth decimal is refused even when it is zero, as in "1.0000".
            if (decimals == 3)
                return std::nullopt;
            fraction = fraction * 10 + std::uint64_t(text[pos] - '0');
        }
    }
    // Anything left unread, such as a sign, a space or a unit, refuses the text; so does a text
    // without any digit.
    if (pos != text.size() || !(digits || decimals > 0))
        return std::nullopt;
    // Scales the fraction to thousandths: "0.25" has two decimals, so 25 becomes 250.
    for (; decimals < 3; ++decimals)
        fraction *= 10;
    const std::uint64_t microseconds = whole * 1000 + fraction;
    // The test on the whole part lets the maximum itself through, so the maximum plus a fraction
    // is caught here.
    if (microseconds > MostIntervalMs * 1000)
        return std::nullopt;
    return microseconds;
}

namespace {

// Uses the same parser as RunWatch, so a text accepted here is sure to convert there.
CLI::Validator IntervalValidator()
{
    return CLI::Validator(
        [](std::string &text) -> std::string {
            if (!IntervalMicroseconds(text))
                return "not min or milliseconds from 0 to " + std::to_string(MostIntervalMs)
                     + " with at most 3 decimals: " + text;
            return {};
        },
        "", "milliseconds");
}

} // namespace

// With 10 intervals spanned and 8 samples read, the tally is 2 of 10.
std::optional<std::string> PassedOverReport(const WatchOutcome &outcome)
{
    return TallyLine("watch", outcome.Intervals - outcome.Samples, outcome.Intervals, "intervals passed over");
}

// Needs a linked and detected device. The caller keeps the writer and the output, and closes the
// output itself. A watch that ends before its trigger writes only what Begin and End add; the
// samples still in the window are dropped.
WatchOutcome Watch(const WatchSettings &settings, TraceWriter &writer, Output &output)
{
    const auto intervalUs = std::int64_t(settings.IntervalUs);

    WatchOutcome outcome;
    // Records the failure and returns a copy of the outcome. A failed flush returns that copy at
    // once, while a failed read ignores it and leaves the loop, so that the trace is still
    // finished.
    const auto failed = [&outcome](const std::string &sentence) {
        outcome.Succeeded = false;
        outcome.Sentence = sentence;
        return outcome;
    };
    // Flushed before the clock starts, so an output that cannot be written ends watch before the
    // first read.
    writer.Begin(output.Text());
    if (!output.Flush())
        return failed(output.FailureSentence());

    // The time stamps and the pacer's intervals count from one start, so
    // interval k's sample is never stamped before k intervals.
    const Clock::time_point start = Clock::now();
    os::Pacer pacer(settings.IntervalUs, start);
    std::uint64_t interval = 0; // the interval of the last sample
    bool ranOut = false; // the duration ran out

    // The first wait is for the first interval, at once; with a duration,
    // a later wait ends at its end too, however long the interval.
    const auto untilEnd = [&]() -> std::optional<std::int64_t> {
        // No deadline before the first sample, so even a duration shorter than the interval yields
        // one.
        if (!settings.DurationUs || outcome.Samples == 0)
            return std::nullopt;
        return *settings.DurationUs;
    };
    // With a trigger, samples wait in its window until it comes; `kept`
    // counts those written or due to be from the first before it.
    std::optional<core::TriggerWindow<WatchSample>> window;
    if (settings.Trigger)
        window.emplace(settings.Trigger, std::size_t(settings.Pre));
    // Counts samples that --changes leaves out as well: with --count 3 and inputs that never
    // change, one line is written and watch still ends at the third sample.
    std::uint64_t kept = 0;
    bool written = false; // a sample is written: the first always is, and the trigger's, with --changes too
    KavroPortBuffer lastWritten{};
    const auto write = [&](const WatchSample &sample, bool trigger) {
        // The trigger's sample is written even when its words repeat the previous ones, as a VCD's
        // mark depends on it.
        if (trigger || !written || !settings.ChangesOnly || !SameWords(sample.Words, lastWritten))
            writer.Sample(output.TextAt(sample.TimeUs), sample.TimeUs, sample.Words);
        written = true;
        // Right for a skipped sample too, since its words equal those already stored.
        lastWritten = sample.Words;
        ++kept;
    };
    std::vector<WatchSample> before;

    os::Pacer::Wake wake;
    // A wake other than a tick, such as a stop request, ends the loop without another read.
    while ((wake = pacer.Wait(untilEnd())) == os::Pacer::Wake::Tick) {
        const std::int64_t readAt = pacer.TickUs();
        // The end itself is outside the duration: at 1 ms for 3 ms, samples are due at 0, 1 and 2
        // ms, and a tick at 3 ms is not read.
        if (outcome.Samples > 0 && settings.DurationUs && readAt >= *settings.DurationUs) {
            ranOut = true;
            break;
        }
        // A fault of the library ends watch as a failed read does: what was
        // read so far is still written out.
        const core::PortReading reading = Attempt(core::ReadPort);
        if (!reading.Succeeded) {
            failed(reading.Sentence);
            break;
        }
        // Updated only after a successful read, so a failed one counts neither as a sample nor as
        // an interval.
        interval = pacer.Interval();
        ++outcome.Samples;
        const WatchSample sample{readAt, reading.Words};
        // True without a trigger, and again once the trigger has come and the window is reset;
        // from then on samples are written directly.
        if (!window) {
            write(sample, false);
        } else if (window->Offer(sample, core::InputBits(reading.Words.Words[0], reading.Words.Words[1]))) {
            // The order is fixed: the earlier samples go out first, oldest time stamps leading,
            // and Trigger() comes right before the trigger's own sample because it marks the next
            // one written.
            window->TakeBefore(before);
            for (const WatchSample &early : before)
                write(early, false);
            window.reset();
            writer.Trigger();
            write(sample, true);
        }
        // Until the trigger comes, kept stays 0, so waiting uses up none of the count. With --pre
        // 2 and --count 5, two samples before the trigger, its own and two after it are counted.
        if (settings.Count && kept >= *settings.Count)
            break;
        // Text waits in the buffer no longer than a second.
        if (!output.FlushBefore(MicrosecondsSince(start) + intervalUs))
            return failed(output.FailureSentence());
    }
    // The only deadline given to the pacer is the end of the duration, so a timeout means that it
    // ran out.
    if (wake == os::Pacer::Wake::Timeout)
        ranOut = true;

    // The intervals spanned: to the last sample's; a duration that ran out
    // spans every interval due within it. Free-running, each sample is an
    // interval of its own.
    outcome.Intervals = outcome.Samples == 0 ? 0 : interval + 1;
    // ranOut implies that a duration was given, and the test for a positive interval avoids a
    // division by zero when free-running.
    if (ranOut && intervalUs > 0) {
        // Rounded up, because an interval that starts within the duration counts: 2500 us at 1000
        // us gives 3499 / 1000 = 3, for the samples due at 0, 1000 and 2000.
        const auto withinDuration = std::uint64_t((*settings.DurationUs + intervalUs - 1) / intervalUs);
        // If the last sample came in interval 3 of a 5 ms watch at 1 ms, this raises 4 to 5. The
        // larger value is kept because a tiny duration can round to 0 us although one sample was
        // read.
        outcome.Intervals = std::max(outcome.Intervals, withinDuration);
    }

    // Reached after a failed read too, so the trace gets its proper end. If this flush then fails,
    // its sentence replaces that of the read.
    writer.End(output.Text(), MicrosecondsSince(start));
    if (!output.Flush())
        return failed(output.FailureSentence());
    return outcome;
}

namespace {

// The options as parsed, before they become the settings.
struct WatchOptions {
    WatchSettings Settings;
    std::string Interval = "1";
    std::uint64_t Count = 0;
    double DurationSeconds = 0;
    std::string Format;
    std::string OutputPath;
    std::string Trigger;
    // These pointers belong to the parser. They tell an option that was given from one left at its
    // default, which the values alone cannot.
    CLI::Option *CountOption = nullptr;
    CLI::Option *TriggerOption = nullptr;
    CLI::Option *DurationOption = nullptr;
    CLI::Option *FormatOption = nullptr;
};

// The longest --duration, in seconds: some 31 years.
constexpr double MaxDurationSeconds = 1e9;

// Returns the command's exit status. Checks that involve two options are made here, before the
// output is opened or the device touched.
int RunWatch(WatchOptions &options)
{
    WatchSettings settings = options.Settings;
    settings.IntervalUs = *IntervalMicroseconds(options.Interval);
    if (options.CountOption->count())
        settings.Count = options.Count;
    // Rounded to the nearest microsecond. The longest duration, 1e9 s, is 1e15 us and fits easily
    // in 64 bits.
    if (options.DurationOption->count())
        settings.DurationUs = std::int64_t(std::llround(options.DurationSeconds * 1e6));
    // Left empty unless --format was given, so that the ending of the file's name can decide.
    const auto given = options.FormatOption->count() ? std::optional(options.Format) : std::nullopt;
    const std::optional<TraceFormat> format = TraceFormatFor("--output", options.OutputPath, given, TraceFormat::Text);
    if (!format)
        return ExitUsage;
    settings.Format = *format;
    if (options.TriggerOption->count()) {
        std::string why;
        settings.Trigger = core::ParseTrigger(options.Trigger, why); // checked when parsed
        // With --pre 5 and --count 5, the samples before the trigger would use up the whole count
        // and leave no room for the trigger's own.
        if (settings.Count && settings.Pre >= *settings.Count)
            return UsageError("--pre " + std::to_string(settings.Pre) + " must be less than --count "
                              + std::to_string(*settings.Count) + ": the trigger's sample is counted too");
    }

    // The output is opened before the device is reached, so a bad path costs
    // the device nothing.
    Output output(options.OutputPath);
    if (output.Failed())
        return Fail(output.FailureSentence());

    WatchOutcome outcome;
    {
        // This block ends the link before the output is closed and anything is reported; a failed
        // link returns through the same destructor.
        Unlink unlink;
        if (auto failure = LinkAndDetect())
            return Fail(*failure);
        os::CatchStopRequests();
        // The trigger wire is asked for only when there is a trigger to mark on it.
        const auto writer = MakeTraceWriter(settings.Format, ProgramVersion(), false, settings.Trigger.has_value());
        outcome = Watch(settings, *writer, output);
    }
    // Close is called whatever happened, but its failure is reported only when watch itself
    // succeeded, so the first cause is the one shown.
    if (!output.Close() && outcome.Succeeded)
        outcome = {false, output.FailureSentence()};
    if (!outcome.Succeeded)
        return Fail(outcome.Sentence);
    // Goes to standard error, so it never mixes with samples on standard output. Intervals passed
    // over do not change the exit status.
    if (const auto passedOver = PassedOverReport(outcome))
        std::fprintf(stderr, "%s\n", passedOver->c_str());
    return 0;
}

} // namespace

// The options live in a shared object because the parser fills them, and the command reads them,
// after this function has returned.
Command AddWatch(CLI::App &program)
{
    CLI::App *watch = program.add_subcommand("watch", "Read at a fixed interval and print what was read");
    const auto options = std::make_shared<WatchOptions>();
    watch
        ->add_option("--interval", options->Interval,
                     "Milliseconds between reads, 1 by default: from 0.001 (1 us steps) to 2147483647;\n"
                     "min (or 0) reads as fast as the device answers, each read starting when the last\n"
                     "one returned")
        ->type_name("MS|min")
        ->check(IntervalValidator());
    options->CountOption = watch->add_option("--count", options->Count, "Stop after N samples")
                               ->type_name("N")
                               ->check(WholeNumber(1, UINT64_MAX));
    options->DurationOption =
        watch
            ->add_option("--duration", options->DurationSeconds,
                         "Stop after that many seconds, above 0 and at most 1000000000 (default: until\n"
                         "interrupted); one shorter than the interval takes the first sample alone")
            ->type_name("SECONDS")
            ->check(Seconds(0, false, MaxDurationSeconds, "above 0 and at most 1000000000"));
    // From the command line, Watch therefore gets a count or a duration, never both.
    options->CountOption->excludes(options->DurationOption);
    watch->add_flag("--changes", options->Settings.ChangesOnly,
                    "Print only samples whose words differ from the previous one (the first and the\n"
                    "trigger's always)");
    options->FormatOption =
        watch
            ->add_option("--format", options->Format,
                         "text (default): \"<seconds since start, 6 decimals> 00FF 1234\";\n"
                         "csv: header \"time_us,word0,word1\", then \"1000,00FF,1234\";\n"
                         "vcd: a Value Change Dump, 1 us timescale, one wire per input line\n"
                         "(w0_0 to w0_15, w1_0 to w1_15), only changes;\n"
                         "without it, a FILE ending in .csv or .vcd says which")
            ->type_name("FORMAT")
            ->check(CLI::IsMember({"text", "csv", "vcd"}));
    watch->add_option("--output", options->OutputPath, "Write there instead of standard output; - is standard output")
        ->type_name("FILE");
    options->TriggerOption =
        watch
            ->add_option("--trigger", options->Trigger,
                         "Write nothing until a sample meets the condition, then from --pre samples before it:\n"
                         "VALUE/MASK (the inputs under MASK equal VALUE; 1 to 8 hexadecimal digits,\n"
                         "word 1 in the upper four; MASK left out compares every line), ne:VALUE/MASK\n"
                         "(they differ), rise:LINE, fall:LINE or either:LINE (an edge on LINE, w0_0 to\n"
                         "w1_15); a VCD marks the trigger's sample on a wire \"trigger\"")
            ->type_name("CONDITION")
            ->check(CLI::Validator(
                [](std::string &text) -> std::string {
                    std::string why;
                    // Only the verdict is used here, with the reason as the error text; RunWatch
                    // parses the condition again to get the trigger itself.
                    return core::ParseTrigger(text, why) ? std::string() : why;
                },
                "", "condition"));
    // Refused without --trigger, as there is then no window to hold earlier samples. The
    // comparison with --count is left to RunWatch, when both values are known.
    watch
        ->add_option("--pre", options->Settings.Pre,
                     "With --trigger, the samples read before the trigger's to write first, 0 (default)\n"
                     "to 1000000; the condition is looked for once that many are read; fewer than --count")
        ->type_name("N")
        ->check(WholeNumber(0, 1000000))
        ->needs(options->TriggerOption);
    return {watch, [options] { return RunWatch(*options); }};
}

} // namespace cli
