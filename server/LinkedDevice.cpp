/*
 * Carries the instrument's calls to the device and to the sampler. Whatever touches the device
 * takes Calls first, and the sampler's own reads come in through the same Read, so they take turns
 * with the sessions' calls. Control of the acquisition goes straight to Acquiring without that
 * lock. A refusal found beforehand is reported as Missing, an attempt that did not succeed as
 * Failed with its sentence.
 */
#include "LinkedDevice.h"

#include "DeviceLink.h"

#include <mutex>

namespace server {

// The sampler is given Read rather than ReadNow because its thread arrives without holding Calls.
LinkedDevice::LinkedDevice(std::function<void()> ended, SelfTestRun selfTest)
    : RunSelfTest(std::move(selfTest)), Acquiring([this] { return Read(); }, std::move(ended))
{
}

scpi::WordsReading LinkedDevice::Read()
{
    const std::lock_guard<os::PriorityMutex> hold(Calls);
    return ReadNow();
}

scpi::DeviceOutcome LinkedDevice::Write(const scpi::PortWords &words)
{
    const std::lock_guard<os::PriorityMutex> hold(Calls);
    // Asked with Calls held, right before the write, so that no other call made through this
    // object comes between the check and the use.
    if (auto refusal = core::WriteRefusal())
        return Failed<scpi::DeviceOutcome>(scpi::DeviceState::Missing, std::move(*refusal));
    const KavroPortBuffer buffer{{words[0], words[1]}};
    const core::Outcome written = core::Attempt([&buffer] { return core::WritePortWords(buffer); });
    if (!written.Succeeded)
        return Failed<scpi::DeviceOutcome>(scpi::DeviceState::Failed, written.Sentence);
    return {};
}

std::optional<std::uint32_t> LinkedDevice::Index()
{
    const std::lock_guard<os::PriorityMutex> hold(Calls);
    // Turns the link's NoDevice marker into an empty optional, so callers never see it as an
    // index.
    if (DeviceIndex == device::NoDevice)
        return std::nullopt;
    return DeviceIndex;
}

scpi::SelfTestResult LinkedDevice::SelfTest(const scpi::PortWords &leave)
{
    const std::lock_guard<os::PriorityMutex> hold(Calls);
    if (auto refusal = core::WriteRefusal())
        return Failed<scpi::SelfTestResult>(scpi::DeviceState::Missing, std::move(*refusal));
    // Runs with Calls held to its end, so the sampler's reads wait and cannot mix with the test's
    // outputs.
    return RunSelfTest(leave);
}

std::uint64_t LinkedDevice::Start(const scpi::AcquisitionSettings &settings)
{
    return Acquiring.Start(settings);
}

bool LinkedDevice::Fire(bool anySource)
{
    return Acquiring.Fire(anySource);
}

void LinkedDevice::Abort()
{
    Acquiring.Abort();
}

void LinkedDevice::Clear()
{
    Acquiring.Clear();
}

scpi::AcquisitionState LinkedDevice::Acquisition()
{
    return Acquiring.State();
}

std::size_t LinkedDevice::Samples(std::size_t first, std::size_t most, const SamplesTaker &take)
{
    return Acquiring.Samples(first, most, take);
}

scpi::WordsReading LinkedDevice::ReadNow()
{
    if (auto refusal = core::ReadRefusal())
        return Failed<scpi::WordsReading>(scpi::DeviceState::Missing, std::move(*refusal));
    const core::PortReading port = core::Attempt(core::ReadPort);
    if (!port.Succeeded)
        return Failed<scpi::WordsReading>(scpi::DeviceState::Failed, port.Sentence);
    scpi::WordsReading reading;
    reading.Words[0] = port.Words.Words[0];
    reading.Words[1] = port.Words.Words[1];
    return reading;
}

} // namespace server
