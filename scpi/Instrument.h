// What the connections share: the device and its acquisition, the lock that
// lets one connection keep the others from changing the device, the value last
// written to the outputs, and the instrument's identity. Safe to use from
// several threads.
#pragma once

#include "Device.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace scpi {

// The *IDN? fields that the program gives: the model and its version.
struct Identity {
    std::string Model;
    std::string Version;
};

// The four fields of *IDN?'s reply, each free of the commas and semicolons
// that would split it: what the instrument says it is, wherever it says so
// (the reply, the network's service records).
struct IdentificationFields {
    std::string Manufacturer;
    std::string Model;
    std::string SerialNumber;
    std::string FirmwareVersion;
};

// The fields for the identity and the device's index (its serial number; 0
// when none is known). The model is cut so that the whole reply stays within
// IEEE 488.2's 72 characters.
IdentificationFields Identify(const Identity &identity, std::optional<std::uint32_t> index);

// A change to the output words, made on the words the instrument wrote last
// (0000 in each before anything was written): the bits set in Keep stay as
// they were, the others take their value from Set. Each step changes only
// what it names, so later steps win over earlier ones.
struct OutputChange {
    PortWords Keep = {0xFFFF, 0xFFFF};
    PortWords Set = {0, 0};

    // The whole word (0 or 1) to `value`.
    OutputChange &Word(int word, std::uint16_t value)
    {
        Keep[std::size_t(word)] = 0;
        Set[std::size_t(word)] = value;
        return *this;
    }
    // One line, bit 0 to 15 of the word, high or low.
    OutputChange &Line(int word, int bit, bool high)
    {
        const auto mask = std::uint16_t(1u << bit);
        Keep[std::size_t(word)] = std::uint16_t(Keep[std::size_t(word)] & ~mask);
        Set[std::size_t(word)] = std::uint16_t(high ? Set[std::size_t(word)] | mask : Set[std::size_t(word)] & ~mask);
        return *this;
    }
    PortWords Applied(const PortWords &before) const
    {
        return {std::uint16_t((before[0] & Keep[0]) | Set[0]), std::uint16_t((before[1] & Keep[1]) | Set[1])};
    }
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

    // The lock. One connection may hold it exclusively (SYSTem:LOCK,
    // VXI-11's device_lock, HiSLIP's AsyncLock without a key), or several
    // may share it under one key (HiSLIP's AsyncLock with one). Either keeps
    // every connection that does not hold it from changing the device; an
    // exclusive lock is granted only while no other connection holds any,
    // and a shared one only while no other holds it exclusively and every
    // sharer gave the same key. A connection may hold both.

    // Grants the exclusive lock to the connection when no other connection
    // holds any lock (or when it is already its own).
    bool RequestLock(std::uint64_t connection, const std::string &name);
    // Grants a share of the lock under `key` (not empty) when no other
    // connection holds it exclusively and the sharers, if any, gave the
    // same key; also when the connection shares it already.
    bool RequestSharedLock(std::uint64_t connection, const std::string &name, const std::string &key);
    // Frees the exclusive lock the connection holds; -221 when another one
    // holds a lock.
    void ReleaseLock(std::uint64_t connection);
    // Frees the exclusive lock if the connection holds it, and gives whether
    // it did.
    bool FreeLock(std::uint64_t connection);
    // Frees the connection's share of the lock, and gives whether it had one.
    bool FreeSharedLock(std::uint64_t connection);
    // Frees every lock the connection holds: it has ended.
    void Disconnect(std::uint64_t connection);
    // The name of the connection that holds the lock exclusively, else the
    // names of those that share it, joined by ", "; empty when it is free.
    std::string LockOwner() const;

    struct LockState {
        bool Exclusive = false;  // some connection holds the lock exclusively
        std::size_t Holders = 0; // the connections that hold it, either way
        bool OwnExclusive = false; // the connection asking holds it exclusively
        bool OwnShared = false;    // ... or shares it
    };
    LockState Locks(std::uint64_t connection) const;

    // Changes to the device. Each fails with -221 while another connection
    // holds the lock.
    //
    // Writes both output words, the change applied to those written last, in
    // one device call; what it names of a word that it does not change keeps
    // the value this instrument wrote last. A failed write changes nothing.
    DeviceOutcome Write(std::uint64_t connection, const OutputChange &change);
    // Runs the self-test and writes back the words last written (0000 when
    // nothing has been); -221 also while an acquisition runs, as its patterns
    // would reach the outputs between samples.
    SelfTestResult SelfTest(std::uint64_t connection);
    // Starts an acquisition and gives its run number; -213 while one runs.
    std::uint64_t Start(std::uint64_t connection, const AcquisitionSettings &settings);
    // Triggers the acquisition waiting for its trigger (Device::Fire): whether
    // one was waiting.
    bool Fire(std::uint64_t connection, bool anySource);
    void Abort(std::uint64_t connection);
    // *RST's part: stops and forgets the acquisition, writes 0000 to both words.
    DeviceOutcome Reset(std::uint64_t connection);

    // The words this instrument last wrote to the outputs; nothing before the
    // first write.
    std::optional<PortWords> LastWritten() const;

private:
    void RequireUnlocked(std::uint64_t connection) const; // with Guard held
    // Frees the exclusive lock if `connection` holds it; the caller tells
    // LockFreed once Guard is let go.
    bool FreeHeld(std::uint64_t connection); // with Guard held
    // Frees the connection's share; the same.
    bool FreeShare(std::uint64_t connection); // with Guard held
    void Freed(bool freed) const; // LockFreed when `freed`, without Guard

    const std::function<void()> LockFreed;

    mutable std::mutex Guard;
    std::uint64_t Connections = 0;
    std::uint64_t LockHolder = 0; // 0: free
    std::string LockHolderName;
    std::map<std::uint64_t, std::string> Sharers; // connection: name
    std::string SharedKey; // the sharers' key; empty while none shares
    std::optional<PortWords> Written;
};

} // namespace scpi
