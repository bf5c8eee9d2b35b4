#include "Play.h"

#include "Conversion.h"
#include "DeviceLink.h"
#include "Exceptions.h"
#include "System.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace cli {
namespace {

// The largest TIME a pattern may hold: about 24 days, so that a period of it
// still fits the timer's milliseconds.
constexpr std::int64_t MaxTimeMs = 0x7FFFFFFF;

bool ParseTime(const std::string &text, std::int64_t &ms)
{
    if (text.empty() || text.size() > 10)
        return false;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value > MaxTimeMs)
        return false;
    ms = value;
    return true;
}

} // namespace

std::optional<std::string> ParsePattern(const std::string &text, const std::string &name, std::vector<Step> &steps)
{
    std::vector<Step> parsed;
    std::size_t start = 0;
    for (int number = 1; start < text.size(); ++number) {
        const std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;

        const auto problem = [&](const std::string &what) { return name + ':' + std::to_string(number) + ": " + what; };
        line = line.substr(0, line.find('#'));
        std::vector<std::string> fields;
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t first = line.find_first_not_of(" \t\r\v\f", at);
            if (first == std::string::npos)
                break;
            const std::size_t last = line.find_first_of(" \t\r\v\f", first);
            fields.push_back(line.substr(first, last == std::string::npos ? std::string::npos : last - first));
            at = last == std::string::npos ? line.size() : last;
        }
        if (fields.empty())
            continue;
        if (fields.size() != 2)
            return problem("expected TIME VALUE, found " + std::to_string(fields.size()) + " fields");
        Step step;
        if (!ParseTime(fields[0], step.TimeMs))
            return problem("TIME is not a whole number of milliseconds from 0 to " + std::to_string(MaxTimeMs) + ": "
                           + fields[0]);
        if (!parsed.empty() && step.TimeMs <= parsed.back().TimeMs)
            return problem("TIME " + fields[0] + " is not after " + std::to_string(parsed.back().TimeMs)
                           + ", the time of the step before");
        try {
            step.Value = core::WordToWrite(fields[1]);
        } catch (const core::EConvertError &error) {
            return problem(error.Message + '.');
        }
        parsed.push_back(step);
    }
    if (parsed.empty())
        return name + ": no steps";
    steps = std::move(parsed);
    return std::nullopt;
}

std::optional<std::string> LatenessReport(const PlayOutcome &outcome)
{
    std::optional<std::string> line = TallyLine("play", outcome.Late, outcome.Written, "steps written late");
    if (!line)
        return std::nullopt;
    char latest[32];
    std::snprintf(latest, sizeof latest, "%.1f", double(outcome.LatestUs) / 1000);
    return *line + ", the latest by " + latest + " ms";
}

PlayOutcome Play(const PlaySettings &settings, Recording *recording)
{
    const std::vector<Step> &steps = settings.Steps;
    const std::uint64_t count = steps.size();
    const std::int64_t periodUs = std::int64_t(settings.PeriodMs.value_or(0)) * 1000;
    // Step k of the whole play (play k / count, step k % count) is due at an
    // absolute time from the start, so lateness never adds up.
    const auto dueUs = [&](std::uint64_t k) {
        return std::int64_t(k / count) * periodUs + steps[k % count].TimeMs * 1000;
    };
    const bool endless = settings.Repeat == 0;
    const std::uint64_t total = settings.Repeat * count;
    // With a period, the play lasts to the end of the last one; without, it
    // ends with the last step.
    const std::int64_t endUs = settings.PeriodMs ? std::int64_t(settings.Repeat) * periodUs : dueUs(total - 1);

    PlayOutcome outcome;
    if (recording) {
        recording->Writer->Begin(recording->File.Text());
        if (!recording->File.Flush())
            return {false, recording->File.FailureSentence()};
    }

    const Clock::time_point start = Clock::now();
    os::PeriodicTimer timer(1);
    std::uint64_t next = 0; // the first step not yet written
    std::optional<std::uint16_t> written;
    // A fault of the library in a write or a read ends the play as a failed
    // call does: what was recorded before it is still written out, the trace ended.
    const auto fail = [&outcome](const std::string &sentence) {
        outcome.Succeeded = false;
        outcome.Sentence = sentence;
        return false;
    };
    // The inputs beside the value last written; false when the read or the
    // recording failed.
    const auto sample = [&] {
        const std::int64_t readAt = MicrosecondsSince(start);
        const core::PortReading reading = Attempt(core::ReadPort);
        if (!reading.Succeeded)
            return fail(reading.Sentence);
        recording->Writer->Sample(recording->File.TextAt(readAt), readAt, *written, reading.Words);
        // Recorded text waits in the buffer no longer than a second.
        return recording->File.FlushBefore(MicrosecondsSince(start) + 1000)
            || fail(recording->File.FailureSentence());
    };
    bool going = true;
    while (going && timer.Wait() == os::PeriodicTimer::Wake::Tick) {
        // Every step due is written, in order, each once: a step that fell due
        // while the program was held up is written at once, and those after it
        // keep their own times. With a recording, each write is followed by a
        // read, so the recording shows every step.
        bool sampled = false;
        std::int64_t now = MicrosecondsSince(start);
        while (going && (endless || next < total) && dueUs(next) <= now && !os::StopRequested()) {
            const std::uint16_t value = steps[next % count].Value;
            const core::Outcome write = Attempt([value] { return core::WritePort(value); });
            if (!write.Succeeded) {
                going = fail(write.Sentence);
                break;
            }
            outcome.NoteLateness(now - dueUs(next));
            written = value;
            ++next;
            going = !recording || sample();
            sampled = true;
            now = MicrosecondsSince(start);
        }
        if (going && recording && written && !sampled)
            going = sample();
        if (!endless && next >= total && now >= endUs)
            break;
    }

    if (recording) {
        recording->Writer->End(recording->File.Text(), MicrosecondsSince(start));
        if (!recording->File.Flush())
            return {false, recording->File.FailureSentence()};
    }
    return outcome;
}

namespace {

// A pattern as read: its text, and the identity of the file it came from
// (standard input's, for "-"), if a regular file.
struct PatternFile {
    std::string Text;
    std::optional<os::FileIdentity> Identity;
};

// The pattern file, or standard input for "-"; nothing when it cannot be read,
// with the sentence in `failure`.
std::optional<PatternFile> ReadPatternFile(const std::string &path, std::string &failure)
{
    const bool standardInput = path == "-";
    std::FILE *file = standardInput ? stdin : os::OpenForReading(path);
    const auto cannotRead = [&] {
        failure = "Cannot read " + (standardInput ? std::string("standard input") : '\'' + path + '\'') + ": "
                + std::strerror(errno ? errno : EIO) + '.';
    };
    if (!file) {
        cannotRead();
        return std::nullopt;
    }
    PatternFile pattern;
    pattern.Identity = os::IdentityOf(file);
    char chunk[4096];
    errno = 0;
    for (std::size_t length; (length = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        pattern.Text.append(chunk, length);
    const bool failed = std::ferror(file);
    if (failed)
        cannotRead();
    if (!standardInput)
        std::fclose(file);
    if (failed)
        return std::nullopt;
    return pattern;
}

// The options as parsed, before they become the settings.
struct PlayOptions {
    std::string PatternPath;
    std::uint64_t Repeat = 1;
    std::uint32_t PeriodMs = 0;
    std::string RecordPath;
    std::string RecordFormat;
    CLI::Option *PeriodOption = nullptr;
    CLI::Option *RecordOption = nullptr;
    CLI::Option *FormatOption = nullptr;
};

int RunPlay(const PlayOptions &options)
{
    if (options.Repeat != 1 && !options.PeriodOption->count())
        return UsageError("--repeat other than 1 needs --period");
    const bool recorded = options.RecordOption->count() > 0;
    std::optional<TraceFormat> format;
    if (recorded) {
        const auto given = options.FormatOption->count() ? std::optional(options.RecordFormat) : std::nullopt;
        format = TraceFormatFor("--record", options.RecordPath, given, TraceFormat::Csv);
        if (!format)
            return ExitUsage;
    }

    // The whole pattern is checked before anything reaches the device.
    PlaySettings settings;
    std::string failure;
    const std::optional<PatternFile> pattern = ReadPatternFile(options.PatternPath, failure);
    if (!pattern)
        return Fail(failure);
    if (const auto problem = ParsePattern(pattern->Text, options.PatternPath, settings.Steps)) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        return ExitUsage;
    }
    settings.Repeat = options.Repeat;
    if (options.PeriodOption->count()) {
        const std::int64_t lastMs = settings.Steps.back().TimeMs;
        if (options.PeriodMs <= lastMs)
            return UsageError("--period: " + std::to_string(options.PeriodMs)
                              + " is not longer than the last step's time, " + std::to_string(lastMs));
        settings.PeriodMs = options.PeriodMs;
        // Every step's due time, in microseconds, and its number must be countable.
        constexpr std::uint64_t Countable = std::uint64_t(INT64_MAX) / 2;
        if (options.Repeat > Countable / (std::uint64_t(options.PeriodMs) * 1000)
            || options.Repeat > Countable / settings.Steps.size())
            return UsageError("--repeat: " + std::to_string(options.Repeat)
                              + " plays are more than can be counted; use 0 to play until interrupted");
    }

    std::optional<Recording> recording;
    if (recorded) {
        // Opening the recording empties its file: never the pattern's own,
        // however it is named (another link, "./", another case on Windows),
        // standard input's included.
        if (!NamesStandardOutput(options.RecordPath) && pattern->Identity
            && os::IdentityOf(options.RecordPath) == pattern->Identity)
            return UsageError("--record: '" + options.RecordPath
                              + "' is the pattern's own file, which the recording would overwrite");
        recording.emplace(options.RecordPath, *format);
        if (recording->File.Failed())
            return Fail(recording->File.FailureSentence());
    }

    PlayOutcome outcome;
    {
        Unlink unlink;
        if (auto failure = LinkAndDetect())
            return Fail(*failure);
        os::CatchStopRequests();
        outcome = Play(settings, recording ? &*recording : nullptr);
    }
    if (recording && !recording->File.Close() && outcome.Succeeded)
        outcome = {false, recording->File.FailureSentence()};
    if (!outcome.Succeeded)
        return Fail(outcome.Sentence);
    if (const auto lateness = LatenessReport(outcome))
        std::fprintf(stderr, "%s\n", lateness->c_str());
    return 0;
}

} // namespace

Command AddPlay(CLI::App &program)
{
    CLI::App *play = program.add_subcommand("play", "Write a timed pattern to the outputs, and record the inputs");
    const auto options = std::make_shared<PlayOptions>();
    play->add_option("FILE", options->PatternPath,
                     "One step per line, \"TIME VALUE\": TIME in milliseconds from the start, rising;\n"
                     "VALUE hexadecimal, written to both words; '#' starts a comment; - reads standard input")
        ->required()
        ->type_name("");
    play->add_option("--repeat", options->Repeat, "Play it N times (default 1), 0 until interrupted")
        ->type_name("N")
        ->check(WholeNumber(0, UINT64_MAX));
    options->PeriodOption =
        play->add_option("--period", options->PeriodMs,
                         "Milliseconds from the start of one play to the next, longer than\n"
                         "the last step's time; needed with --repeat other than 1")
            ->type_name("MS")
            ->check(WholeNumber(1, 0x7FFFFFFF));
    options->RecordOption =
        play->add_option("--record", options->RecordPath,
                         "Read the inputs after every step and on every tick between, and write\n"
                         "them there, with the value last written; - is standard output")
            ->type_name("FILE");
    options->FormatOption =
        play->add_option("--format", options->RecordFormat,
                         "csv (default): header \"time_us,out,word0,word1\", then \"1000,00FF,00FF,00FF\";\n"
                         "vcd: a Value Change Dump with wires out_0 to out_15 beside w0_0 to w1_15;\n"
                         "without it, a FILE ending in .csv or .vcd says which")
            ->type_name("FORMAT")
            ->check(CLI::IsMember({"csv", "vcd"}))
            ->needs(options->RecordOption);
    return {play, [options] { return RunPlay(*options); }};
}

} // namespace cli
