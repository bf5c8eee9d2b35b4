/*
 * Implements a device whose reads and writes touch only its own fields, while its acquisition is
 * handed on to a real scpi::Acquisition, Runs. Failure is shared by reads, writes and self-tests:
 * while it is set they return it and move no data. Time passes only through Tick and PassOver,
 * which share a count of intervals that starts again with each new run.
 */
#include "FakeDevice.h"

namespace testing {

scpi::WordsReading FakeDevice::Read()
{
    scpi::WordsReading reading;
    // Assigns only the outcome part of the reading; the words are filled in below, and only on
    // success.
    static_cast<scpi::DeviceOutcome &>(reading) = Failure;
    if (reading.Succeeded() && Counting) {
        ++Reads;
        // Counted before use, so the first read gives 1; read 65537 gives the words 1 and 1.
        Inputs[0] = std::uint16_t(Reads);
        Inputs[1] = std::uint16_t(Reads >> 16);
    }
    if (reading.Succeeded()) {
        reading.Words[0] = Inputs[0];
        reading.Words[1] = Inputs[1];
    }
    return reading;
}

scpi::DeviceOutcome FakeDevice::Write(const scpi::PortWords &words)
{
    if (Failure.Succeeded())
        Written.push_back(words);
    return Failure;
}

scpi::SelfTestResult FakeDevice::SelfTest(const scpi::PortWords &leave)
{
    ++SelfTests;
    // Recorded even when the test then fails, unlike the write below.
    Leaves.push_back(leave);
    scpi::SelfTestResult result;
    static_cast<scpi::DeviceOutcome &>(result) = Failure;
    if (result.Succeeded()) {
        result.Faults = Faults;
        Written.push_back(leave);
    }
    return result;
}

std::uint64_t FakeDevice::Start(const scpi::AcquisitionSettings &settings)
{
    return Runs.Start(settings);
}

bool FakeDevice::Fire(bool anySource)
{
    return Runs.Fire(anySource);
}

void FakeDevice::Abort()
{
    Runs.Abort();
}

void FakeDevice::Clear()
{
    Runs.Clear();
}

scpi::AcquisitionState FakeDevice::Acquisition()
{
    return Runs.State();
}

std::size_t FakeDevice::Samples(std::size_t first, std::size_t most, const SamplesTaker &take)
{
    const scpi::SampleColumns columns = Runs.Columns(first, most);
    if (columns.size() > 0)
        take(columns);
    return columns.size();
}

// An interval between samples, counted from the run's first.
void FakeDevice::Tick(int samples)
{
    // Running is asked again each time, since a sample may be the last one or end the run with a
    // failure.
    for (int i = 0; i < samples && Runs.State().Running; ++i) {
        const scpi::AcquisitionState &state = Runs.State();
        if (TickedRun != state.Run) {
            TickedRun = state.Run;
            Ticks = 0;
        }
        // The first sample is at time 0; after PassOver(2) the next one is at 3 intervals.
        Runs.Record(state.Run, Ticks++ * Runs.Settings().IntervalUs, Read());
    }
}

void FakeDevice::PassOver(std::uint64_t intervals)
{
    const scpi::AcquisitionState &state = Runs.State();
    if (TickedRun != state.Run) {
        TickedRun = state.Run;
        Ticks = 0;
    }
    Runs.PassOver(state.Run, intervals);
    Ticks += intervals;
}

} // namespace testing
