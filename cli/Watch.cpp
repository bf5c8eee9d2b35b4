#include "Watch.h"

#include "DeviceFault.h"
#include "DeviceLink.h"
#include "System.h"

#include <algorithm>
#include <chrono>

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t MicrosecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

bool SameWords(const KavroPortBuffer &a, const KavroPortBuffer &b)
{
    return a.Words[0] == b.Words[0] && a.Words[1] == b.Words[1];
}

} // namespace

WatchOutcome Watch(const WatchSettings &settings, TraceWriter &writer, Output &output)
{
    const std::int64_t intervalUs = std::int64_t(settings.IntervalMs) * 1000;

    WatchOutcome outcome;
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
        return std::max<std::int64_t>(0, (*settings.DurationUs - MicrosecondsSince(start) + 999) / 1000);
    };
    while (timer.Wait(untilEnd()) == os::PeriodicTimer::Wake::Tick) {
        const std::int64_t readAt = MicrosecondsSince(start);
        if (settings.DurationUs && readAt >= *settings.DurationUs)
            break;
        core::PortReading reading;
        try {
            reading = core::ReadPort();
        } catch (const platform::EExternal &fault) {
            // The library faulted: what was read so far is still written out.
            outcome = {false, fault.Message};
            break;
        }
        if (!reading.Succeeded) {
            outcome = {false, reading.Sentence};
            break;
        }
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

    writer.End(output.Text(), MicrosecondsSince(start));
    if (!output.Flush())
        return {false, output.FailureSentence()};
    return outcome;
}

} // namespace cli
