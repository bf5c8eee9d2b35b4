// The device as the instrument sees it (scpi::Device), through the core's
// device link: every call behind the guarded boundary (core::Attempt), one at
// a time, and the acquisition on the sampler's thread.
#pragma once

#include "Device.h"
#include "Failed.h"
#include "Sampler.h"
#include "System.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace server {

// The loopback self-test of a linked and detected device, leaving the outputs
// at `leave`: the command line's selftest, given by the program.
using SelfTestRun = std::function<scpi::SelfTestResult(const scpi::PortWords &leave)>;

class LinkedDevice final : public scpi::Device {
public:
    // `ended` is called on the sampler's thread each time an acquisition ends.
    LinkedDevice(std::function<void()> ended, SelfTestRun selfTest);

    scpi::WordsReading Read() override;
    scpi::DeviceOutcome Write(const scpi::PortWords &words) override;
    std::optional<std::uint32_t> Index() override;
    scpi::SelfTestResult SelfTest(const scpi::PortWords &leave) override;
    std::uint64_t Start(const scpi::AcquisitionSettings &settings) override;
    bool Fire(bool anySource) override;
    void Abort() override;
    void Clear() override;
    scpi::AcquisitionState Acquisition() override;
    std::size_t Samples(std::size_t first, std::size_t most, const SamplesTaker &take) override;

private:
    // With Calls held.
    scpi::WordsReading ReadNow();

    os::PriorityMutex Calls; // one device call at a time; the sampler never waits behind a starved holder
    SelfTestRun RunSelfTest;
    Sampler Acquiring; // last: its thread starts once the rest is there
};

} // namespace server
