#include "FakeDevice.h"

#include <doctest/doctest.h>

#include <algorithm>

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

std::uint64_t FakeDevice::Start(std::uint32_t points)
{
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
        sample.Microseconds = std::uint64_t(Taken.size()) * 1000;
        sample.Words[0] = Inputs[0];
        sample.Words[1] = Inputs[1];
        Taken.push_back(sample);
        State.Count = Taken.size();
        if (Taken.size() >= Points)
            State.Running = false;
    }
}

std::vector<std::string> DrainErrors(scpi::Session &session)
{
    std::vector<std::string> errors;
    // More than the queue can hold: a queue that never empties fails here.
    for (std::size_t i = 0; i <= scpi::ErrorQueue::Depth; ++i) {
        std::string entry = session.Execute("SYST:ERR?");
        if (entry == "0,\"No error\"\n")
            return errors;
        if (!entry.empty() && entry.back() == '\n')
            entry.pop_back();
        errors.push_back(entry);
    }
    FAIL("the error queue does not empty");
    return errors;
}

std::string Joined(const std::vector<std::string> &entries)
{
    std::string joined;
    for (const std::string &entry : entries)
        joined += (joined.empty() ? "" : " | ") + entry;
    return joined;
}

void CheckRow(scpi::Session &session, const Row &row)
{
    CAPTURE(row.Message);
    const std::string reply = session.Execute(row.Message);
    CHECK(reply == (row.Reply.empty() ? "" : row.Reply + '\n'));
    CHECK(Joined(DrainErrors(session)) == Joined(row.Errors));
}

void CheckRows(const std::vector<Row> &rows, const std::vector<std::string> &setup)
{
    for (const Row &row : rows) {
        Bench bench;
        for (const std::string &message : setup)
            bench.Session.Execute(message);
        CheckRow(bench.Session, row);
    }
}

} // namespace testing
