// A stand-in for the vendor's KavroUSB.dll: one simulated digital I/O device for
// development and tests, with no hardware.
//
// Its behaviour comes from settings: KAVROSIM_<KEY> environment variables, read
// when the library is loaded, overridden by `key=value` lines of the control file
// named by KAVROSIM_CONTROL. Every entry-point call checks the control file (one
// look at its time stamp) and re-reads it when it has changed, so a test or a
// person can change the device's behaviour while the program runs.
//
// The program loads and unloads the library repeatedly, so it must really leave
// memory when unloaded: it is built with -fno-gnu-unique, uses no thread_local,
// and closes its log when unloaded. All entry points are called from one thread.
//
// The same source is the Windows DLL. Its concerns have files of their own:
// Settings (the keys and their values), Configuration (the environment, the
// control file, the log), System (the services chosen per system); this file
// is the device's behaviour behind the three entry points.

#include "Configuration.h"
#include "KavroUSB.h"
#include "Settings.h"
#include "System.h"

#include <cinttypes>
#include <cstdint>

using namespace sim;

namespace {

// What the device has done since the library was loaded.
struct Port {
    uint64_t reads = 0; // successful calls
    uint64_t writes = 0;
    uint16_t loopback[2] = {0, 0}; // the words last written
    uint16_t before[2] = {0, 0};   // what the inputs showed until then
    uint64_t writtenAt = 0;        // when, on the monotonic clock

    // Whether the inputs still show the words from before the last write.
    bool settling(const Settings &s, uint64_t now) const { return writes != 0 && now - writtenAt < s.settleUs; }
};

Port port;

bool bit(uint32_t lines, unsigned line)
{
    return (lines >> line) & 1u;
}

uint32_t withBit(uint32_t lines, unsigned line, bool level)
{
    return level ? lines | (uint32_t(1) << line) : lines & ~(uint32_t(1) << line);
}

// What the input lines read when they are driven with these levels (word 1 in
// the high half): each bridged pair reads the AND (or the OR) of the two
// driven levels, then inverted lines read the complement, then stuck lines
// their fixed level.
uint32_t withFaults(const Settings &s, uint32_t driven)
{
    uint32_t lines = driven;
    for (const LinePair &pair : s.bridges) {
        const bool level = bit(driven, pair.first) && bit(driven, pair.second);
        lines = withBit(withBit(lines, pair.first, level), pair.second, level);
    }
    for (const LinePair &pair : s.bridgesOr) {
        const bool level = bit(driven, pair.first) || bit(driven, pair.second);
        lines = withBit(withBit(lines, pair.first, level), pair.second, level);
    }
    lines ^= s.inverted;
    return (lines & ~s.stuckLow) | s.stuckHigh;
}

// The status of a port call before it touches anything: the wrong device or no
// buffer, or the configured error once enough calls have succeeded.
KavroStatus portStatus(KavroDeviceIndex device, const void *buffer, KavroStatus error, uint64_t after,
                       uint64_t succeeded)
{
    const Settings &s = config.current;
    if (s.noDevice || device != s.device || !buffer)
        return NoSuchDevice;
    if (error != 0 && succeeded >= after)
        return error;
    return 0;
}

} // namespace

extern "C" {

KavroDeviceIndex KAVRO_CALL ResolveDeviceIndex(KavroDeviceIndex requested)
{
    const uint32_t callerError = lastError();
    config.refresh();
    const Settings &s = config.current;

    KavroDeviceIndex result = KAVRO_NO_DEVICE;
    if (!s.noDevice && (requested == KAVRO_ONLY_DEVICE || requested == s.device))
        result = s.device;
    config.writeLog("ResolveDeviceIndex %" PRIu32 " -> %" PRIu32, requested, result);

    // Last, so that nothing above clobbers it.
    setLastError(result == KAVRO_NO_DEVICE ? s.detectError : callerError);
    return result;
}

KavroStatus KAVRO_CALL DIO_ReadAll(KavroDeviceIndex device, KavroPortBuffer *buffer)
{
    const uint32_t callerError = lastError();
    config.refresh();
    const Settings &s = config.current;
    delay(s.latencyUs);

    const KavroStatus status = portStatus(device, buffer, s.readError, s.readErrorAfter, port.reads);
    if (status != 0) {
        config.writeLog("DIO_ReadAll %" PRIu32 " -> %" PRIu32, device, status);
        setLastError(callerError);
        return status;
    }

    ++port.reads;
    uint16_t words[2] = {0, 0};
    switch (s.inputMode) {
    case InputMode::Loopback: {
        // The clock is read only when there is a settling time to measure.
        const bool settling = s.settleUs != 0 && port.settling(s, monotonicMicroseconds());
        const uint16_t(&shown)[2] = settling ? port.before : port.loopback;
        words[0] = shown[0];
        words[1] = shown[1];
        break;
    }
    case InputMode::Words:
        words[0] = s.inputWords[0];
        words[1] = s.inputWords[1];
        break;
    case InputMode::Counter:
        words[0] = static_cast<uint16_t>(port.reads & 0xFFFF);
        words[1] = static_cast<uint16_t>((port.reads >> 16) & 0xFFFF);
        break;
    }
    const uint32_t lines = withFaults(s, uint32_t(words[0]) | uint32_t(words[1]) << 16);
    words[0] = static_cast<uint16_t>(lines & 0xFFFF);
    words[1] = static_cast<uint16_t>(lines >> 16);
    buffer->Words[0] = words[0];
    buffer->Words[1] = words[1];
    config.writeLog("DIO_ReadAll %" PRIu32 " -> 0 %04X %04X", device, words[0], words[1]);
    setLastError(callerError);
    return 0;
}

KavroStatus KAVRO_CALL DIO_WriteAll(KavroDeviceIndex device, const KavroPortBuffer *buffer)
{
    const uint32_t callerError = lastError();
    config.refresh();
    const Settings &s = config.current;
    delay(s.latencyUs);

    const KavroStatus status = portStatus(device, buffer, s.writeError, s.writeErrorAfter, port.writes);
    if (!buffer) {
        // Nothing to show for the words.
        config.writeLog("DIO_WriteAll %" PRIu32 " -> %" PRIu32, device, status);
        setLastError(callerError);
        return status;
    }

    const uint16_t words[2] = {buffer->Words[0], buffer->Words[1]};
    if (status == 0) {
        // A write during the settling time of the one before leaves the
        // inputs showing what they showed.
        const uint64_t now = monotonicMicroseconds();
        if (!port.settling(s, now)) {
            port.before[0] = port.loopback[0];
            port.before[1] = port.loopback[1];
        }
        port.writtenAt = now;
        ++port.writes;
        port.loopback[0] = words[0];
        port.loopback[1] = words[1];
    }
    config.writeLog("DIO_WriteAll %" PRIu32 " %04X %04X -> %" PRIu32, device, words[0], words[1], status);
    setLastError(callerError);
    return status;
}

} // extern "C"
