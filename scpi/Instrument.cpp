#include "Instrument.h"

#include "ErrorQueue.h"

#include <utility>

namespace scpi {

Instrument::Instrument(Device &device, Identity identity, std::function<void()> lockFreed)
    : Dev(device), Identification(std::move(identity)), LockFreed(std::move(lockFreed))
{
}

std::uint64_t Instrument::Connect()
{
    const std::lock_guard<std::mutex> hold(Guard);
    return ++Connections;
}

bool Instrument::RequestLock(std::uint64_t connection, const std::string &name)
{
    const std::lock_guard<std::mutex> hold(Guard);
    if (LockHolder != 0 && LockHolder != connection)
        return false;
    LockHolder = connection;
    LockHolderName = name;
    return true;
}

void Instrument::ReleaseLock(std::uint64_t connection)
{
    bool freed = false;
    {
        const std::lock_guard<std::mutex> hold(Guard);
        RequireUnlocked(connection);
        freed = FreeHeld(connection);
    }
    if (freed && LockFreed)
        LockFreed();
}

bool Instrument::FreeLock(std::uint64_t connection)
{
    bool freed = false;
    {
        const std::lock_guard<std::mutex> hold(Guard);
        freed = FreeHeld(connection);
    }
    if (freed && LockFreed)
        LockFreed();
    return freed;
}

bool Instrument::FreeHeld(std::uint64_t connection)
{
    if (LockHolder != connection)
        return false;
    LockHolder = 0;
    LockHolderName.clear();
    return true;
}

std::string Instrument::LockOwner() const
{
    const std::lock_guard<std::mutex> hold(Guard);
    return LockHolderName;
}

void Instrument::RequireUnlocked(std::uint64_t connection) const
{
    if (LockHolder != 0 && LockHolder != connection)
        Fail(-221, "locked by another connection");
}

DeviceOutcome Instrument::Write(std::uint64_t connection, const OutputChange &change)
{
    // Read, changed and written under one hold, so that two connections
    // changing different lines at once both keep their change.
    const std::lock_guard<std::mutex> hold(Guard);
    RequireUnlocked(connection);
    const PortWords words = change.Applied(Written.value_or(PortWords{0, 0}));
    DeviceOutcome outcome = Dev.Write(words);
    if (outcome.Succeeded())
        Written = words;
    return outcome;
}

SelfTestResult Instrument::SelfTest(std::uint64_t connection)
{
    const std::lock_guard<std::mutex> hold(Guard);
    RequireUnlocked(connection);
    if (Dev.Acquisition().Running)
        Fail(-221, "an acquisition is running");
    const PortWords leave = Written.value_or(PortWords{0, 0});
    SelfTestResult result = Dev.SelfTest(leave);
    if (result.Succeeded())
        Written = leave;
    return result;
}

std::uint64_t Instrument::Start(std::uint64_t connection, const AcquisitionSettings &settings)
{
    const std::lock_guard<std::mutex> hold(Guard);
    RequireUnlocked(connection);
    const std::uint64_t run = Dev.Start(settings);
    if (run == 0)
        Fail(-213, "an acquisition is running");
    return run;
}

void Instrument::Abort(std::uint64_t connection)
{
    const std::lock_guard<std::mutex> hold(Guard);
    RequireUnlocked(connection);
    Dev.Abort();
}

DeviceOutcome Instrument::Reset(std::uint64_t connection)
{
    const std::lock_guard<std::mutex> hold(Guard);
    RequireUnlocked(connection);
    Dev.Clear();
    DeviceOutcome outcome = Dev.Write({0, 0});
    if (outcome.Succeeded())
        Written = PortWords{0, 0};
    return outcome;
}

std::optional<PortWords> Instrument::LastWritten() const
{
    const std::lock_guard<std::mutex> hold(Guard);
    return Written;
}

} // namespace scpi
