// What the SCPI tests stand on: a device in memory whose inputs, failures,
// self-test verdicts and acquisition the test sets and moves by hand (a sample
// is taken when the test says so, never on a clock), and a connection to an
// instrument over it whose messages are checked row by row.
#pragma once

#include "Device.h"
#include "Instrument.h"
#include "Session.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing {

class FakeDevice final : public scpi::Device {
public:
    std::uint16_t Inputs[2] = {0x00FF, 0x1234};
    std::optional<std::uint32_t> DeviceIndex = 0;
    // Every call that reaches the device gives this when it is not Done.
    scpi::DeviceOutcome Failure;
    std::vector<std::uint16_t> Written;   // every value written, in order
    std::vector<scpi::LineFault> Faults;  // the self-test's verdicts
    std::vector<std::uint16_t> Leaves;    // what each self-test was told to leave
    int SelfTests = 0;

    scpi::WordsReading Read() override;
    scpi::DeviceOutcome Write(std::uint16_t value) override;
    std::optional<std::uint32_t> Index() override { return DeviceIndex; }
    scpi::SelfTestResult SelfTest(std::uint16_t leave) override;
    std::uint64_t Start(std::uint32_t points) override;
    void Abort() override;
    void Clear() override;
    scpi::AcquisitionState Acquisition() override;
    std::vector<scpi::Sample> Samples(std::size_t first, std::size_t most) override;

    // Takes the running acquisition's next samples, a millisecond apart, as
    // its timer would; a failing device ends it with the failure instead.
    void Tick(int samples = 1);
    std::uint32_t Points = 0; // what the latest Start asked for

private:
    scpi::AcquisitionState State;
    std::vector<scpi::Sample> Taken;
};

// One message and what it gives: the reply line without its LF ("" for
// none), then every entry of the error queue, oldest first.
struct Row {
    std::string Message;
    std::string Reply;
    std::vector<std::string> Errors;
};

// The errors the session's queue holds, taken out with SYSTem:ERRor?.
std::vector<std::string> DrainErrors(scpi::Session &session);

// The entries in one line, " | " between them, as a failed check shows them.
std::string Joined(const std::vector<std::string> &entries);

// Runs the row's message and checks its reply and the queue after it.
void CheckRow(scpi::Session &session, const Row &row);

// A fake device, an instrument over it and one connection.
struct Bench {
    FakeDevice Device;
    scpi::Instrument Instrument{Device, {"KavroUSB", "1.0.0"}};
    scpi::Session Session{Instrument, "127.0.0.1:40000"};
};

// Each row on a bench of its own, set up by the messages given first.
void CheckRows(const std::vector<Row> &rows, const std::vector<std::string> &setup = {});

} // namespace testing
