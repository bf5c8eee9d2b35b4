/*
 * Plays the device in memory: reads, writes and self-tests answer from the Failure, Inputs and
 * Faults a test sets, and what was written is recorded. Start opens an acquisition, but samples
 * come from Tick, so the test decides when time passes. A run ends at its number of points, at a
 * tick that meets a failure, or through Abort or Clear.
 */
#include "FakeDevice.h"

namespace testing {

scpi::WordsReading FakeDevice::Read()
{
    scpi::WordsReading reading;
    // Assigns just the outcome part; the words are filled in on success alone.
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

std::uint64_t FakeDevice::Start(std::uint32_t points)
{
    // 0 tells the caller that a run is already going, which stays untouched.
    if (State.Running)
        return 0;
    Points = points;
    Taken.clear();
    State.Running = true;
    State.Count = 0;
    State.End = {};
    return ++State.Run;
}

void FakeDevice::Abort()
{
    // The samples and their count remain; Clear drops them.
    State.Running = false;
}

void FakeDevice::Clear()
{
    State.Running = false;
    Taken.clear();
    State.Count = 0;
}

scpi::AcquisitionState FakeDevice::Acquisition()
{
    return State;
}

std::vector<scpi::Sample> FakeDevice::Samples(std::size_t first, std::size_t most)
{
    std::vector<scpi::Sample> samples;
    for (std::size_t i = first; i < Taken.size() && samples.size() < most; ++i)
        samples.push_back(Taken[i]);
    return samples;
}

void FakeDevice::Tick(int samples)
{
    for (int i = 0; i < samples && State.Running; ++i) {
        if (!Failure.Succeeded()) {
            State.Running = false;
            State.End = Failure;
            return;
        }
        scpi::Sample sample;
        // Samples lie 1000 microseconds apart from 0, so the third is at 2000.
        sample.Microseconds = std::uint64_t(Taken.size()) * 1000;
        sample.Words[0] = Inputs[0];
        sample.Words[1] = Inputs[1];
        Taken.push_back(sample);
        State.Count = Taken.size();
        // Tested after the sample is added, so even a run of 0 points takes one.
        if (Taken.size() >= Points)
            State.Running = false;
    }
}

} // namespace testing
