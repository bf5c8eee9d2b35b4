// ostreltest-cli: the device from a terminal or a script. Every command links,
// detects, does its work and unlinks, on the same device link as the window,
// with the window's sentences. Exit status: 0 done, 1 failed (the sentence on
// standard error), 2 usage error (nothing has reached the device), 3 selftest
// found a faulty line.
#include "Conversion.h"
#include "DeviceFault.h"
#include "DeviceLink.h"
#include "Exceptions.h"
#include "Play.h"
#include "Report.h"
#include "SelfTest.h"
#include "System.h"
#include "Trace.h"
#include "Watch.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>

#ifndef OSTREL_VERSION
#define OSTREL_VERSION "0"
#endif

namespace {

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;
constexpr int ExitFaulty = 3;
constexpr const char *ProgramName = "ostreltest-cli";
constexpr const char *UsageHint = "Run with --help for more information.";

int Fail(const std::string &sentence)
{
    std::fprintf(stderr, "%s\n", sentence.c_str());
    return ExitFailure;
}

int UsageError(const std::string &message)
{
    std::fprintf(stderr, "%s\n%s\n", message.c_str(), UsageHint);
    return ExitUsage;
}

// One line on standard output, written out at once.
int PrintLine(const std::string &line)
{
    cli::Output output;
    output.Text() = line + '\n';
    return output.Flush() ? 0 : Fail(output.FailureSentence());
}

// Unlinks when the command is done, however it ends.
struct Unlink {
    ~Unlink()
    {
        core::ReleaseLibrary();
        core::ForgetDevice();
    }
};

// Links and detects: nothing when the device is ready, else the sentence of
// what failed. A link that finds an entry point missing releases the library.
std::optional<std::string> LinkAndDetect()
{
    const core::LinkOutcome link = core::LoadAndBind();
    if (link.Result != core::LinkResult::Linked)
        return link.Sentence;
    const core::Outcome detection = core::DetectDevice();
    if (!detection.Succeeded)
        return detection.Sentence;
    return std::nullopt;
}

int Detect()
{
    Unlink unlink;
    if (auto failure = LinkAndDetect())
        return Fail(*failure);
    return PrintLine(core::Decimal(DeviceIndex));
}

int Read()
{
    Unlink unlink;
    if (auto failure = LinkAndDetect())
        return Fail(*failure);
    const core::PortReading reading = core::ReadPort();
    if (!reading.Succeeded)
        return Fail(reading.Sentence);
    return PrintLine(core::PortText(reading.Words));
}

int Write(std::uint16_t value)
{
    Unlink unlink;
    if (auto failure = LinkAndDetect())
        return Fail(*failure);
    const core::Outcome written = core::WritePort(value);
    if (!written.Succeeded)
        return Fail(written.Sentence);
    return 0;
}

int Watch(const cli::WatchSettings &settings, const std::string &outputPath)
{
    // The output is opened before the device is reached, so a bad path costs
    // the device nothing.
    cli::Output output(outputPath);
    if (output.Failed())
        return Fail(output.FailureSentence());

    cli::WatchOutcome outcome;
    {
        Unlink unlink;
        if (auto failure = LinkAndDetect())
            return Fail(*failure);
        cli::os::CatchStopRequests();
        const auto writer = cli::MakeTraceWriter(settings.Format, std::string(ProgramName) + ' ' + OSTREL_VERSION);
        outcome = cli::Watch(settings, *writer, output);
    }
    if (!output.Close() && outcome.Succeeded)
        outcome = {false, output.FailureSentence()};
    return outcome.Succeeded ? 0 : Fail(outcome.Sentence);
}

int SelfTest(const cli::SelfTestSettings &settings, cli::ReportFormat format, const std::string &outputPath)
{
    cli::Output output(outputPath);
    if (output.Failed())
        return Fail(output.FailureSentence());

    // Once the output is open, a report is written however the test ends: one
    // that failed, the device's fault included, says so and judges no line.
    cli::SelfTestOutcome outcome;
    outcome.Patterns = cli::SelfTestPatterns().size();
    {
        Unlink unlink;
        try {
            if (auto failure = LinkAndDetect())
                outcome.Fail(*failure);
            else {
                cli::os::CatchStopRequests();
                outcome = cli::SelfTest(settings);
            }
        } catch (const platform::EExternal &fault) {
            outcome.Fail(fault.Message);
        }
    }
    cli::WriteReport(output.Text(), format, outcome, settings);
    const bool written = output.Close();
    if (!outcome.Succeeded)
        return Fail(outcome.Sentence);
    if (!written)
        Fail(output.FailureSentence());
    // Stopped on request: the report is out and the outputs are left, so the
    // process ends as the request would have ended it.
    if (outcome.Interrupted)
        cli::os::EndAsStopRequested();
    if (!written)
        return ExitFailure;
    for (const cli::LineVerdict &verdict : outcome.Verdicts)
        if (verdict.Kind != cli::Verdict::Good)
            return ExitFaulty;
    return 0;
}

// The pattern file's text, or standard input's for "-"; nothing when it cannot
// be read, with the sentence in `failure`.
std::optional<std::string> ReadPatternFile(const std::string &path, std::string &failure)
{
    const bool standardInput = path == "-";
    std::FILE *file = standardInput ? stdin : cli::os::OpenForReading(path);
    const auto cannotRead = [&] {
        failure = "Cannot read " + (standardInput ? std::string("standard input") : '\'' + path + '\'') + ": "
                + std::strerror(errno ? errno : EIO) + '.';
    };
    if (!file) {
        cannotRead();
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    errno = 0;
    for (std::size_t length; (length = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        text.append(chunk, length);
    const bool failed = std::ferror(file);
    if (failed)
        cannotRead();
    if (!standardInput)
        std::fclose(file);
    if (failed)
        return std::nullopt;
    return text;
}

int Play(const cli::PlaySettings &settings, const std::string &recordPath, cli::TraceFormat format)
{
    std::optional<cli::Output> record;
    if (!recordPath.empty()) {
        record.emplace(recordPath);
        if (record->Failed())
            return Fail(record->FailureSentence());
    }

    cli::PlayOutcome outcome;
    {
        Unlink unlink;
        if (auto failure = LinkAndDetect())
            return Fail(*failure);
        cli::os::CatchStopRequests();
        const auto writer = record ? cli::MakeTraceWriter(format, std::string(ProgramName) + ' ' + OSTREL_VERSION, true)
                                   : nullptr;
        outcome = cli::Play(settings, writer.get(), record ? &*record : nullptr);
    }
    if (record && !record->Close() && outcome.Succeeded)
        outcome = {false, record->FailureSentence()};
    if (!outcome.Succeeded)
        return Fail(outcome.Sentence);
    if (const auto lateness = cli::LatenessReport(outcome))
        std::fprintf(stderr, "%s\n", lateness->c_str());
    return 0;
}

// A whole number in decimal digits from min to max. The number conversion alone
// would take "-1" as the largest unsigned number, and one too large as none.
CLI::Validator WholeNumber(std::uint64_t min, std::uint64_t max)
{
    return CLI::Validator(
        [min, max](std::string &text) -> std::string {
            std::uint64_t number = 0;
            bool valid = !text.empty() && text.size() <= 20;
            for (const char c : text) {
                if (c < '0' || c > '9' || number > (UINT64_MAX - unsigned(c - '0')) / 10) {
                    valid = false;
                    break;
                }
                number = number * 10 + unsigned(c - '0');
            }
            if (!valid || number < min || number > max)
                return "not a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ": " + text;
            return {};
        },
        "", "whole number");
}

// CLI11's help, with the commands called commands and the usage of every
// command on the first page.
class Formatter : public CLI::Formatter {
public:
    Formatter()
    {
        column_width(28);
        label("Subcommands", "Commands");
    }

    std::string make_usage(const CLI::App *app, std::string name) const override
    {
        if (app->get_parent())
            return CLI::Formatter::make_usage(app, name);
        return "Usage: ostreltest-cli detect\n"
               "       ostreltest-cli read\n"
               "       ostreltest-cli write VALUE\n"
               "       ostreltest-cli watch [--interval MS] [--count N | --duration SECONDS] [--changes]\n"
               "                            [--format text|csv|vcd] [--output FILE]\n"
               "       ostreltest-cli selftest [--lines LIST] [--settle MS] [--repeat N] [--leave VALUE]\n"
               "                               [--format text|junit] [--output FILE]\n"
               "       ostreltest-cli play FILE [--repeat N --period MS] [--record FILE [--format csv|vcd]]\n"
               "       ostreltest-cli --help | --version\n";
    }
};

} // namespace

int main(int argc, char **argv)
{
    platform::RemoveWorkingDirectoryFromLibrarySearch();
    cli::os::PrepareProcess();

    CLI::App app{"Exercises the USB digital input/output device through its library KavroUSB.dll.\n"
                 "Every command links, detects, does its work and unlinks.",
                 ProgramName};
    // Arguments are taken as written on Windows too: "/p.txt" is a path there
    // (the current drive's root), not an option. Commands take the setting
    // from the program, so it comes before them.
    app.allow_windows_style_options(false);
    app.set_help_flag();
    app.set_help_all_flag("-h,--help", "Print this help and exit");
    app.set_version_flag("--version", std::string(ProgramName) + ' ' + OSTREL_VERSION, "Print the version and exit");
    app.require_subcommand(0, 1);
    app.formatter(std::make_shared<Formatter>());
    app.footer("Exit status: 0 done, 1 failed (the reason on standard error), 2 usage error,\n"
               "3 selftest found a faulty line (the report says which).\n"
               "selftest leaves the outputs low (0000), or at the value of --leave.\n"
               "Stop watch or play with Ctrl-C: the output is completed first, status 0.\n"
               "Stop selftest with Ctrl-C: the report says it was interrupted, the outputs are left\n"
               "as --leave says, and it ends as Ctrl-C ends a program (status 130 in a shell).");

    CLI::App *detect = app.add_subcommand("detect", "Print the device index in decimal");
    CLI::App *read = app.add_subcommand("read", "Print the two port words: 00FF 1234");

    CLI::App *write = app.add_subcommand("write", "Write VALUE to both port words");
    std::string value;
    write->add_option("VALUE", value, "Hexadecimal, up to 8 digits, either case, no 0x; its low 16 bits are written")
        ->required()
        ->type_name("");

    CLI::App *watch = app.add_subcommand("watch", "Read at a fixed interval and print what was read");
    CLI::App *selftest =
        app.add_subcommand("selftest", "Test a device whose outputs are wired back to its inputs, line by line");
    CLI::App *play = app.add_subcommand("play", "Write a timed pattern to the outputs, and record the inputs");
    for (CLI::App *command : {detect, read, write, watch, selftest, play})
        command->group("Commands");
    cli::WatchSettings settings;
    std::uint32_t intervalMs = 1;
    std::uint64_t count = 0;
    double durationSeconds = 0;
    std::string format = "text";
    std::string outputPath;
    watch->add_option("--interval", intervalMs, "Milliseconds between reads, 1 (default) or more")
        ->type_name("MS")
        ->check(WholeNumber(1, 0x7FFFFFFF));
    CLI::Option *countOption = watch->add_option("--count", count, "Stop after N samples")
                                   ->type_name("N")
                                   ->check(WholeNumber(1, UINT64_MAX));
    CLI::Option *durationOption =
        watch->add_option("--duration", durationSeconds, "Stop after that many seconds (default: until interrupted)")
            ->type_name("SECONDS")
            ->check(CLI::Validator(
                [](std::string &text) -> std::string {
                    double seconds = 0;
                    if (!CLI::detail::lexical_cast(text, seconds) || !std::isfinite(seconds) || seconds <= 0
                        || seconds > 1e9)
                        return "SECONDS must be a number above 0: " + text;
                    return {};
                },
                "", "positive"));
    countOption->excludes(durationOption);
    watch->add_flag("--changes", settings.ChangesOnly, "Print only samples whose words differ from the previous one");
    watch->add_option("--format", format,
                      "text (default): \"<seconds since start, 6 decimals> 00FF 1234\";\n"
                      "csv: header \"time_us,word0,word1\", then \"1000,00FF,1234\";\n"
                      "vcd: a Value Change Dump, 1 us timescale, one wire per input line\n"
                      "(w0_0 to w0_15, w1_0 to w1_15), only changes")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "csv", "vcd"}));
    watch->add_option("--output", outputPath, "Write there instead of standard output")->type_name("FILE");

    cli::SelfTestSettings selftestSettings;
    std::string selftestFormat = "text";
    std::string selftestOutput;
    std::string leave = "0";
    selftest
        ->add_option("--lines", selftestSettings.Lines,
                     "The input lines judged, by name and range: w0_0-w0_15,w1_3 (default: all 32);\n"
                     "the others are read but not judged")
        ->type_name("LIST")
        ->transform(CLI::Validator(
            [](std::string &text) -> std::string {
                std::uint32_t lines = 0;
                if (!cli::ParseLineList(text, lines))
                    return "not a list of input lines such as w0_0-w0_15,w1_3: " + text;
                text = std::to_string(lines);
                return {};
            },
            "", "lines"));
    selftest
        ->add_option("--settle", selftestSettings.SettleMs,
                     "Milliseconds from each write to its read, 1 (default), 0 or more")
        ->type_name("MS")
        ->check(WholeNumber(0, 60000));
    selftest->add_option("--repeat", selftestSettings.Repeat, "Run the whole set of patterns N times (default 1)")
        ->type_name("N")
        ->check(WholeNumber(1, 100000));
    selftest->add_option("--leave", leave, "Leave the outputs at VALUE, hexadecimal (default 0000)")
        ->type_name("VALUE");
    selftest
        ->add_option("--format", selftestFormat,
                     "text (default): \"32 lines, 36 patterns: 31 good, 1 faulty\", then one line per\n"
                     "faulty line: \"w0_3  stuck low\"; junit: a JUnit XML report, one test case per line")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "junit"}));
    selftest->add_option("--output", selftestOutput, "Write the report there instead of standard output")
        ->type_name("FILE");

    std::string patternPath;
    std::uint64_t playRepeat = 1;
    std::uint32_t periodMs = 0;
    std::string recordPath;
    std::string recordFormat = "csv";
    play->add_option("FILE", patternPath,
                     "One step per line, \"TIME VALUE\": TIME in milliseconds from the start, rising;\n"
                     "VALUE hexadecimal, written to both words; '#' starts a comment; - reads standard input")
        ->required()
        ->type_name("");
    play->add_option("--repeat", playRepeat, "Play it N times (default 1), 0 until interrupted")
        ->type_name("N")
        ->check(WholeNumber(0, UINT64_MAX));
    CLI::Option *periodOption =
        play->add_option("--period", periodMs, "Milliseconds from the start of one play to the next, longer than\n"
                                               "the last step's time; needed with --repeat other than 1")
            ->type_name("MS")
            ->check(WholeNumber(1, 0x7FFFFFFF));
    CLI::Option *recordOption =
        play->add_option("--record", recordPath, "Read the inputs on every tick and write them there, with the\n"
                                                 "value last written")
            ->type_name("FILE");
    play->add_option("--format", recordFormat,
                     "csv (default): header \"time_us,out,word0,word1\", then \"1000,00FF,00FF,00FF\";\n"
                     "vcd: a Value Change Dump with wires out_0 to out_15 beside w0_0 to w1_15")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"csv", "vcd"}))
        ->needs(recordOption);

    std::vector<std::string> arguments = cli::os::Arguments(argc, argv);
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    std::reverse(arguments.begin(), arguments.end());
    // CLI11 would call an unknown command an unexpected argument; say what it is.
    const std::string first = arguments.empty() ? std::string() : arguments.back();
    const auto commands = app.get_subcommands([&first](const CLI::App *command) { return command->check_name(first); });
    if (!arguments.empty() && !first.starts_with('-') && commands.empty())
        return UsageError("Unknown command: " + first);
    std::uint16_t valueToWrite = 0;
    try {
        app.parse(arguments);
        if (app.get_subcommands().empty())
            return UsageError("A command is required: detect, read, write, watch, selftest or play");
        if (*write)
            valueToWrite = core::WordToWrite(value);
        if (*selftest)
            selftestSettings.Leave = core::WordToWrite(leave);
        if (*play && playRepeat != 1 && !periodOption->count())
            return UsageError("--repeat other than 1 needs --period");
    } catch (const CLI::ParseError &error) {
        if (error.get_exit_code() == 0)
            return app.exit(error);
        return UsageError(error.what());
    } catch (const core::EConvertError &error) {
        return UsageError(error.Message + '.');
    }

    // The whole pattern is checked before anything reaches the device.
    cli::PlaySettings playSettings;
    if (*play) {
        std::string failure;
        const std::optional<std::string> text = ReadPatternFile(patternPath, failure);
        if (!text)
            return Fail(failure);
        if (const auto problem = cli::ParsePattern(*text, patternPath, playSettings.Steps)) {
            std::fprintf(stderr, "%s\n", problem->c_str());
            return ExitUsage;
        }
        playSettings.Repeat = playRepeat;
        if (periodOption->count()) {
            const std::int64_t lastMs = playSettings.Steps.back().TimeMs;
            if (periodMs <= lastMs)
                return UsageError("--period: " + std::to_string(periodMs) + " is not longer than the last step's time, "
                                  + std::to_string(lastMs));
            playSettings.PeriodMs = periodMs;
            // Every step's due time, in microseconds, and its number must be countable.
            constexpr std::uint64_t Countable = std::uint64_t(INT64_MAX) / 2;
            if (playRepeat > Countable / (std::uint64_t(periodMs) * 1000)
                || playRepeat > Countable / playSettings.Steps.size())
                return UsageError("--repeat: " + std::to_string(playRepeat)
                                  + " plays are more than can be counted; use 0 to play until interrupted");
        }
    }

    try {
        if (*detect)
            return Detect();
        if (*read)
            return Read();
        if (*write)
            return Write(valueToWrite);
        if (*play)
            return Play(playSettings, recordPath,
                        recordFormat == "vcd" ? cli::TraceFormat::Vcd : cli::TraceFormat::Csv);
        if (*selftest)
            return SelfTest(selftestSettings,
                            selftestFormat == "junit" ? cli::ReportFormat::JUnit : cli::ReportFormat::Text,
                            selftestOutput);
        settings.IntervalMs = intervalMs;
        if (countOption->count())
            settings.Count = count;
        if (durationOption->count())
            settings.DurationUs = std::int64_t(std::llround(durationSeconds * 1e6));
        settings.Format = format == "csv" ? cli::TraceFormat::Csv
                        : format == "vcd" ? cli::TraceFormat::Vcd
                                          : cli::TraceFormat::Text;
        return Watch(settings, outputPath);
    } catch (const core::Exception &error) {
        return Fail(error.Message);
    } catch (const platform::EExternal &fault) {
        // The device library faulted inside its call.
        return Fail(fault.Message);
    }
}
