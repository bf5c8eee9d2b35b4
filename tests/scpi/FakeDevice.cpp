#include "FakeDevice.h"

namespace testing {

scpi::WordsReading FakeDevice::Read()
{
    scpi::WordsReading reading;
    static_cast<scpi::DeviceOutcome &>(reading) = Failure;
    if (reading.Succeeded()) {
        reading.Words[0] = Inputs[0];
        reading.Words[1] = Inputs[1];
    }
    return reading;
}

scpi::DeviceOutcome FakeDevice::Write(std::uint16_t value)
{
    if (Failure.Succeeded())
        Written.push_back(value);
    return Failure;
}

scpi::SelfTestResult FakeDevice::SelfTest(std::uint16_t leave)
{
    ++SelfTests;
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
    const std::uint64_t run = Runs.Start(settings);
    if (run != 0)
        Intervals = 0;
    return run;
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

std::vector<scpi::Sample> FakeDevice::Samples(std::size_t first, std::size_t most)
{
    return Runs.Samples(first, most);
}

// An interval between samples, counted from the run's first.
void FakeDevice::Tick(int samples)
{
    for (int i = 0; i < samples && Runs.State().Running; ++i) {
        const scpi::AcquisitionState &state = Runs.State();
        Runs.Record(state.Run, Intervals++ * Runs.Settings().IntervalUs, Read());
    }
}

void FakeDevice::PassOver(std::uint64_t intervals)
{
    Runs.PassOver(Runs.State().Run, intervals);
    Intervals += intervals;
}

} // namespace testing
