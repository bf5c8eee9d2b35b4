// A device in memory for the SCPI tests and the fuzzer: its inputs, failures,
// self-test verdicts and acquisition are set and moved by hand (a sample is
// taken when the caller says so, never on a clock). The acquisition's
// bookkeeping is the server's own, scpi::Acquisition.
#pragma once

#include "Acquisition.h"
#include "Device.h"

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
    std::vector<scpi::PortWords> Written; // every pair of words written, in order
    std::vector<scpi::LineFault> Faults;  // the self-test's verdicts
    std::vector<scpi::PortWords> Leaves;  // what each self-test was told to leave
    int SelfTests = 0;
    // Each successful read returns the count of such reads so far, this one
    // included, in word 0 (its low 16 bits) and word 1, as the simulator's
    // inputs=counter does.
    bool Counting = false;
    std::uint32_t Reads = 0;

    scpi::WordsReading Read() override;
    scpi::DeviceOutcome Write(const scpi::PortWords &words) override;
    std::optional<std::uint32_t> Index() override { return DeviceIndex; }
    scpi::SelfTestResult SelfTest(const scpi::PortWords &leave) override;
    std::uint64_t Start(const scpi::AcquisitionSettings &settings) override;
    bool Fire(bool anySource) override;
    void Abort() override;
    void Clear() override;
    scpi::AcquisitionState Acquisition() override;
    std::size_t Samples(std::size_t first, std::size_t most, const SamplesTaker &take) override;

    // Takes the running acquisition's next samples, one interval apart from
    // its start (those before its trigger too), as its pacer would; a failing
    // device ends it with the failure instead.
    void Tick(int samples = 1);
    // Lets that many intervals of the running acquisition go by without a
    // sample, as a slow read would.
    void PassOver(std::uint64_t intervals);
    // What the latest Start asked for.
    std::uint32_t Points() const { return Runs.Points(); }
    const scpi::AcquisitionSettings &Settings() const { return Runs.Settings(); }

private:
    scpi::Acquisition Runs;
    std::uint64_t TickedRun = 0; // the run Ticks counts the intervals of, sampled or passed over
    std::uint64_t Ticks = 0;
};

} // namespace testing
