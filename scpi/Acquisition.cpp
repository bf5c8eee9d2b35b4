/*
 * Keeps one run of samples at a time as a small state machine in Latest. Start empties the two
 * sample columns and sets the trigger state, then Record takes one reading per call, handing it to
 * Window until the trigger comes and to Keep afterwards. Window holds a value exactly while
 * Waiting is true, so each path that ends the wait also resets it. Callers pass the number Start
 * gave them, and calls with another run's number change nothing. Samples and Columns read the
 * columns back.
 */
#include "Acquisition.h"

#include <algorithm>

namespace scpi {

std::uint64_t Acquisition::Start(const AcquisitionSettings &settings)
{
    if (Latest.Running)
        return 0;
    TakenInputs.clear();
    TakenTimes.clear();
    TakenInputs.reserve(settings.Points);
    TakenTimes.reserve(settings.Points);
    Asked = settings.Points;
    Requested = settings;
    Latest.PassedOver = 0;
    Latest.Readings = 0;
    Latest.Running = true;
    Latest.Count = 0;
    Latest.End = {};
    // An immediate trigger without pre-trigger samples has come at the start:
    // every sample is kept, as without a trigger.
    using TriggerSource = AcquisitionSettings::TriggerSource;
    Source = settings.Source;
    Latest.Armed = settings.Source != TriggerSource::Immediate || settings.PreTrigger > 0;
    Latest.Waiting = Latest.Armed;
    Latest.Triggered = !Latest.Armed;
    Latest.TriggerIndex = 0;
    Latest.TriggerMicroseconds.reset();
    Window.reset();
    if (Latest.Armed) {
        const bool condition = settings.Source == TriggerSource::Condition;
        Window.emplace(condition ? std::optional(settings.Condition) : std::nullopt, settings.PreTrigger);
        // Fired at once, so the run waits only for its pre-trigger samples, not for an event.
        if (settings.Source == TriggerSource::Immediate)
            Window->Fire();
    }
    // Counted up before it is returned, so the first run is 1 and 0 stays free to mean refused.
    return ++Latest.Run;
}

bool Acquisition::Fire(bool anySource)
{
    if (!Latest.Running || !Latest.Waiting)
        return false;
    if (!anySource && Source != AcquisitionSettings::TriggerSource::Bus)
        return false;
    Window->Fire();
    return true;
}

void Acquisition::Abort()
{
    Latest.Running = false;
    Latest.Waiting = false;
    Window.reset();
}

void Acquisition::Clear()
{
    Abort();
    TakenInputs.clear();
    TakenTimes.clear();
    Latest.Count = 0;
    Latest.PassedOver = 0;
    Latest.Readings = 0;
    Latest.Armed = false;
    Latest.Triggered = false;
    Latest.TriggerIndex = 0;
    Latest.TriggerMicroseconds.reset();
}

void Acquisition::End(std::uint64_t run, const DeviceOutcome &end)
{
    if (Latest.Run != run)
        return;
    Latest.Running = false;
    Latest.Waiting = false;
    Latest.End = end;
    Window.reset();
}

bool Acquisition::Record(std::uint64_t run, std::uint64_t microseconds, const WordsReading &reading)
{
    if (!Going(run))
        return false;
    if (!reading.Succeeded()) {
        End(run, reading);
        return false;
    }
    ++Latest.Readings;
    Sample sample;
    sample.Microseconds = microseconds;
    sample.Words[0] = reading.Words[0];
    sample.Words[1] = reading.Words[1];
    if (Latest.Waiting) {
        // A reading not yet the trigger's counts in Readings, but Count stays 0 and the run goes
        // on.
        if (!Window->Offer(sample, core::InputBits(sample.Words[0], sample.Words[1])))
            return true;
        // The earlier samples must be kept before the index is taken: with 3 of them, the
        // trigger's sample gets index 3.
        Window->TakeEach([this](const Sample &before) { Keep(before); });
        Window.reset();
        Latest.Waiting = false;
        Latest.Triggered = true;
        Latest.TriggerIndex = TakenTimes.size();
    }
    // True for one sample of a run, the trigger's; without a wait the index is 0, so it is the
    // first sample.
    if (TakenTimes.size() == Latest.TriggerIndex)
        Latest.TriggerMicroseconds = microseconds;
    Keep(sample);
    Latest.Count = TakenTimes.size();
    if (Latest.Count >= Asked) {
        Latest.Running = false;
        return false;
    }
    return true;
}

void Acquisition::Keep(const Sample &sample)
{
    TakenInputs.push_back(core::InputBits(sample.Words[0], sample.Words[1]));
    TakenTimes.push_back(sample.Microseconds);
}

void Acquisition::PassOver(std::uint64_t run, std::uint64_t intervals)
{
    if (Going(run))
        Latest.PassedOver += intervals;
}

std::vector<Sample> Acquisition::Samples(std::size_t first, std::size_t most) const
{
    const SampleColumns columns = Columns(first, most);
    std::vector<Sample> samples;
    samples.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::uint32_t inputs = columns.Inputs[i];
        samples.push_back({columns.Microseconds[i], {std::uint16_t(inputs), std::uint16_t(inputs >> 16)}});
    }
    return samples;
}

SampleColumns Acquisition::Columns(std::size_t first, std::size_t most) const
{
    // Also keeps the subtraction below from wrapping: the sizes are unsigned.
    if (first >= TakenInputs.size())
        return {};
    const std::size_t count = std::min(most, TakenInputs.size() - first);
    return {std::span(TakenInputs).subspan(first, count), std::span(TakenTimes).subspan(first, count)};
}

} // namespace scpi
