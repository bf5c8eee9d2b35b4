#include "Play.h"

#include "Conversion.h"
#include "DeviceFault.h"
#include "DeviceLink.h"
#include "Exceptions.h"
#include "System.h"

#include <chrono>
#include <cstdio>

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t MicrosecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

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
    if (outcome.Late == 0)
        return std::nullopt;
    char latest[32];
    std::snprintf(latest, sizeof latest, "%.1f", double(outcome.LatestUs) / 1000);
    return "play: " + std::to_string(outcome.Late) + " of " + std::to_string(outcome.Written)
         + " steps written late, the latest by " + latest + " ms";
}

PlayOutcome Play(const PlaySettings &settings, TraceWriter *recorder, Output *record)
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
    if (recorder) {
        recorder->Begin(record->Text());
        if (!record->Flush())
            return {false, record->FailureSentence()};
    }

    const Clock::time_point start = Clock::now();
    os::PeriodicTimer timer(1);
    std::uint64_t next = 0; // the first step not yet written
    std::optional<std::uint16_t> written;
    // The inputs beside the value last written; false when the read or the
    // recording failed, with the outcome set.
    const auto sample = [&] {
        const std::int64_t readAt = MicrosecondsSince(start);
        const core::PortReading reading = core::ReadPort();
        if (!reading.Succeeded) {
            outcome = {false, reading.Sentence};
            return false;
        }
        recorder->Sample(record->TextAt(readAt), readAt, *written, reading.Words);
        // Recorded text waits in the buffer no longer than a second.
        if (!record->FlushBefore(MicrosecondsSince(start) + 1000)) {
            outcome = {false, record->FailureSentence()};
            return false;
        }
        return true;
    };
    // A fault of the library in a write or a read ends the play as a failed
    // call does: what was recorded before it is still written out, the trace ended.
    try {
        bool going = true;
        while (going && timer.Wait() == os::PeriodicTimer::Wake::Tick) {
            // Every step due is written, in order, each once: a step that fell
            // due while the program was held up is written at once, and those
            // after it keep their own times. With a recorder, each write is
            // followed by a read, so the recording shows every step.
            bool sampled = false;
            std::int64_t now = MicrosecondsSince(start);
            while (going && (endless || next < total) && dueUs(next) <= now && !os::StopRequested()) {
                const std::uint16_t value = steps[next % count].Value;
                const core::Outcome write = core::WritePort(value);
                if (!write.Succeeded) {
                    outcome = {false, write.Sentence};
                    going = false;
                    break;
                }
                outcome.NoteLateness(now - dueUs(next));
                written = value;
                ++next;
                going = !recorder || sample();
                sampled = true;
                now = MicrosecondsSince(start);
            }
            if (going && recorder && written && !sampled)
                going = sample();
            if (!endless && next >= total && now >= endUs)
                break;
        }
    } catch (const platform::EExternal &fault) {
        outcome = {false, fault.Message};
    }

    if (recorder) {
        recorder->End(record->Text(), MicrosecondsSince(start));
        if (!record->Flush())
            return {false, record->FailureSentence()};
    }
    return outcome;
}

} // namespace cli
