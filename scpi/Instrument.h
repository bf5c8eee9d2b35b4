// What the connections share: the device and its acquisition, the lock that
// lets one connection keep the others from changing the device, the value last
// written to the outputs, and the instrument's identity. Safe to use from
// several threads.
#pragma once

#include "Device.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace scpi {

// The *IDN? fields that the program gives: the model and its version.
struct Identity {
    std::string Model;
    std::string Version;
};

class Instrument {
public:
    // `lockFreed` is called each time the lock is freed (released, or its
    // holder's connection ended), on the thread that freed it and with none
    // of the instrument's own locks held.
    Instrument(Device &device, Identity identity, std::function<void()> lockFreed = {});

    // Reads and the acquisition's state go to the device directly; changes go
    // through the calls below.
    Device &Dev;
    const Identity Identification;

    // A number for a new connection, from 1 on.
    std::uint64_t Connect();

    // Grants the lock to the connection when it is free (or already its own).
    bool RequestLock(std::uint64_t connection, const std::string &name);
    // Frees the lock the connection holds; -221 when another one holds it.
    void ReleaseLock(std::uint64_t connection);
    // Frees the lock if the connection holds it (it is unlocking, or has
    // ended), and gives whether it did.
    bool FreeLock(std::uint64_t connection);
    // The name of the connection that holds the lock; empty when it is free.
    std::string LockOwner() const;

    // Changes to the device. Each fails with -221 while another connection
    // holds the lock.
    DeviceOutcome Write(std::uint64_t connection, std::uint16_t value);
    // Runs the self-test and writes back the value last written (0000 when
    // nothing has been); -221 also while an acquisition runs, as its patterns
    // would reach the outputs between samples.
    SelfTestResult SelfTest(std::uint64_t connection);
    // Starts an acquisition and gives its run number; -213 while one runs.
    std::uint64_t Start(std::uint64_t connection, const AcquisitionSettings &settings);
    // Triggers the acquisition waiting for its trigger (Device::Fire): whether
    // one was waiting.
    bool Fire(std::uint64_t connection, bool anySource);
    void Abort(std::uint64_t connection);
    // *RST's part: stops and forgets the acquisition, writes 0000.
    DeviceOutcome Reset(std::uint64_t connection);

    // The value this instrument last wrote to the outputs; nothing before the
    // first write.
    std::optional<std::uint16_t> LastWritten() const;

private:
    void RequireUnlocked(std::uint64_t connection) const; // with Guard held
    // Frees the lock if `connection` holds it; the caller tells LockFreed
    // once Guard is let go.
    bool FreeHeld(std::uint64_t connection); // with Guard held

    const std::function<void()> LockFreed;

    mutable std::mutex Guard;
    std::uint64_t Connections = 0;
    std::uint64_t LockHolder = 0; // 0: free
    std::string LockHolderName;
    std::optional<std::uint16_t> Written;
};

} // namespace scpi
