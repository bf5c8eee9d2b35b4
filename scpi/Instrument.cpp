/*
 * Arbitrates what several connections do to one device. Calls that change the device first pass
 * RequireUnlocked, which throws a -221 Failure when another connection's lock bars them, and they
 * hold Guard through the device call, so such changes come one at a time. Written keeps the words
 * of the last successful write: the base for partial changes, and what the self-test leaves on the
 * outputs. Locks are freed by FreeHeld and FreeShare under Guard, and Freed reports it once Guard
 * is let go.
 */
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
    // Incremented before it is returned, so no connection gets 0, which in LockHolder means free.
    return ++Connections;
}

bool Instrument::RequestLock(std::uint64_t connection, const std::string &name)
{
    const std::lock_guard<std::mutex> hold(Guard);
    if (LockHolder != 0 && LockHolder != connection)
        return false;
    // The count is 0 or 1, so this passes with no sharers or with the caller as the only one; two
    // sharers refuse it even when the caller is among them (2 > 1).
    if (Sharers.size() > Sharers.count(connection))
        return false;
    LockHolder = connection;
    LockHolderName = name;
    return true;
}

bool Instrument::RequestSharedLock(std::uint64_t connection, const std::string &name, const std::string &key)
{
    const std::lock_guard<std::mutex> hold(Guard);
    if (key.empty() || (LockHolder != 0 && LockHolder != connection))
        return false;
    // Holds for a connection that shares already, too: even a sole sharer must free its share
    // before it can take another key.
    if (!Sharers.empty() && key != SharedKey)
        return false;
    Sharers[connection] = name;
    SharedKey = key;
    return true;
}

void Instrument::ReleaseLock(std::uint64_t connection)
{
    bool freed = false;
    {
        const std::lock_guard<std::mutex> hold(Guard);
        // When this throws, nothing has been freed and LockFreed is not called. A connection that
        // holds nothing passes while no lock is held, and the call then does nothing.
        RequireUnlocked(connection);
        freed = FreeHeld(connection);
    }
    Freed(freed);
}

bool Instrument::FreeLock(std::uint64_t connection)
{
    bool freed = false;
    {
        const std::lock_guard<std::mutex> hold(Guard);
        freed = FreeHeld(connection);
    }
    Freed(freed);
    return freed;
}

bool Instrument::FreeSharedLock(std::uint64_t connection)
{
    bool freed = false;
    {
        const std::lock_guard<std::mutex> hold(Guard);
        freed = FreeShare(connection);
    }
    Freed(freed);
    return freed;
}

void Instrument::Disconnect(std::uint64_t connection)
{
    bool freed = false;
    {
        const std::lock_guard<std::mutex> hold(Guard);
        freed = FreeHeld(connection);
        // FreeShare stands first so that it runs even when the exclusive lock was freed; the other
        // order would skip it and leave the share behind. Freeing both still gives one LockFreed
        // call.
        freed = FreeShare(connection) || freed;
    }
    Freed(freed);
}

bool Instrument::FreeHeld(std::uint64_t connection)
{
    if (LockHolder != connection)
        return false;
    LockHolder = 0;
    LockHolderName.clear();
    return true;
}

bool Instrument::FreeShare(std::uint64_t connection)
{
    if (Sharers.erase(connection) == 0)
        return false;
    if (Sharers.empty())
        SharedKey.clear();
    return true;
}

void Instrument::Freed(bool freed) const
{
    // LockFreed is empty by default, and calling an empty std::function throws.
    if (freed && LockFreed)
        LockFreed();
}

std::string Instrument::LockOwner() const
{
    const std::lock_guard<std::mutex> hold(Guard);
    if (LockHolder != 0)
        return LockHolderName;
    std::string names;
    for (const auto &[connection, name] : Sharers)
        names += (names.empty() ? "" : ", ") + name;
    return names;
}

Instrument::LockState Instrument::Locks(std::uint64_t connection) const
{
    const std::lock_guard<std::mutex> hold(Guard);
    LockState state;
    state.Exclusive = LockHolder != 0;
    state.OwnExclusive = LockHolder == connection;
    state.OwnShared = Sharers.count(connection) != 0;
    // An exclusive holder that also shares is counted once, among the sharers.
    state.Holders = Sharers.size() + (LockHolder != 0 && Sharers.count(LockHolder) == 0 ? 1 : 0);
    return state;
}

void Instrument::RequireUnlocked(std::uint64_t connection) const
{
    if (LockHolder == connection)
        return;
    // Any sharer may change the device, not just one of them: the shared key only shuts out
    // connections without a share.
    if (LockHolder != 0 || (!Sharers.empty() && Sharers.count(connection) == 0))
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
    // Checked under the same hold as the test itself, so Start cannot slip in between the two.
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
    // The device answers 0 when it did not start a run.
    if (run == 0)
        Fail(-213, "an acquisition is running");
    return run;
}

bool Instrument::Fire(std::uint64_t connection, bool anySource)
{
    const std::lock_guard<std::mutex> hold(Guard);
    RequireUnlocked(connection);
    return Dev.Fire(anySource);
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
    // After a failed write the acquisition stays cleared, but Written still holds the earlier
    // words.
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
