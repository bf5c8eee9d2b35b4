// VXI-11's programs, procedures, flags, reasons and error codes as they go
// on the wire, and the bounds this server sets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace server::vxi11 {

// The core channel, on which a client creates links and talks to the device.
constexpr std::uint32_t CoreProgram = 0x0607AF;
// The abort channel, on its own connection, for device_abort alone.
constexpr std::uint32_t AbortProgram = 0x0607B0;
// The interrupt channel: a server on the client's side that this server calls.
constexpr std::uint32_t InterruptProgram = 0x0607B1;
constexpr std::uint32_t ProgramVersion = 1; // each program's one version

namespace procedure {
constexpr std::uint32_t Null = 0;
constexpr std::uint32_t DeviceAbort = 1; // abort channel
constexpr std::uint32_t CreateLink = 10;
constexpr std::uint32_t DeviceWrite = 11;
constexpr std::uint32_t DeviceRead = 12;
constexpr std::uint32_t DeviceReadStb = 13;
constexpr std::uint32_t DeviceTrigger = 14;
constexpr std::uint32_t DeviceClear = 15;
constexpr std::uint32_t DeviceRemote = 16;
constexpr std::uint32_t DeviceLocal = 17;
constexpr std::uint32_t DeviceLock = 18;
constexpr std::uint32_t DeviceUnlock = 19;
constexpr std::uint32_t DeviceEnableSrq = 20;
constexpr std::uint32_t DeviceDocmd = 22;
constexpr std::uint32_t DestroyLink = 23;
constexpr std::uint32_t CreateInterruptChannel = 25;
constexpr std::uint32_t DestroyInterruptChannel = 26;
constexpr std::uint32_t DeviceInterruptSrq = 30; // interrupt channel
} // namespace procedure

// Device_Flags.
namespace flag {
constexpr std::int32_t WaitLock = 0x01;
constexpr std::int32_t End = 0x08;
constexpr std::int32_t TermCharSet = 0x80;
} // namespace flag

// Why a device_read ended; several may hold at once.
namespace reason {
constexpr std::int32_t RequestCount = 1; // requestSize bytes given
constexpr std::int32_t TermChar = 2;     // the termChar given
constexpr std::int32_t End = 4;          // the end of a response message
} // namespace reason

// Device_ErrorCode.
namespace error {
constexpr std::int32_t None = 0;
constexpr std::int32_t Syntax = 1;
constexpr std::int32_t DeviceNotAccessible = 3;
constexpr std::int32_t InvalidLink = 4;
constexpr std::int32_t Parameter = 5;
constexpr std::int32_t ChannelNotEstablished = 6;
constexpr std::int32_t NotSupported = 8;
constexpr std::int32_t OutOfResources = 9;
constexpr std::int32_t DeviceLocked = 11;
constexpr std::int32_t NoLockHeld = 12;
constexpr std::int32_t IoTimeout = 15;
constexpr std::int32_t IoError = 17;
constexpr std::int32_t InvalidAddress = 21;
constexpr std::int32_t Abort = 23;
constexpr std::int32_t ChannelAlreadyEstablished = 29;
} // namespace error

// The one device this instrument has.
constexpr const char *DeviceName = "inst0";
// What a client is told to send at most in one device_write.
constexpr std::uint32_t MostReceive = 64 * 1024;
// The most a record may hold: a write of MostReceive bytes and its header.
constexpr std::size_t MostRecord = 128 * 1024;
// Links on one connection, and in all.
constexpr std::size_t MostLinksPerConnection = 16;
constexpr std::size_t MostLinks = 64;
// The most bytes of a device name, of an SRQ handle.
constexpr std::size_t MostDeviceName = 256;
constexpr std::size_t MostHandle = 40;

} // namespace server::vxi11
