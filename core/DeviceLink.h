// The device link: the one connection to the device library, with the device
// found through it, and the operations on it. Each operation gives its outcome
// and the sentence that reports it. The window's commands and the command-line
// program are built from these.
#pragma once

#include "DeviceFault.h"
#include "DynamicLibrary.h"
#include "KavroUSB.h"

#include <cstdint>
#include <optional>
#include <string>

// The link state, one per process, at module level. The three entry points are
// either all bound to the library in LibHandle or all null; DeviceIndex is
// NoDevice after every Link and Unlink, and only a detection sets another value.
extern platform::ModuleHandle LibHandle;
extern ResolveDeviceIndexProc ResolveProc;
extern DIO_ReadAllProc ReadAllProc;
extern DIO_WriteAllProc WriteAllProc;
extern KavroDeviceIndex DeviceIndex;

namespace core {

// What an operation came to, and the sentence that says so.
struct Outcome {
    bool Succeeded = false;
    std::string Sentence;
};

// Clears the three entry points and releases the library, if one is loaded.
void ReleaseLibrary();

// Forgets the detected device: DeviceIndex becomes NoDevice.
void ForgetDevice();

enum class LinkResult { Linked, NotLoaded, ExportsMissing };
struct LinkOutcome {
    LinkResult Result;
    std::string Sentence;
};

// Loads "KavroUSB.dll" into LibHandle and looks up the three entry points, all
// three whatever the earlier lookups gave: "Linked.", "Error <code> loading
// library." or "Failed to get proc addresses.". After ExportsMissing the library
// is still loaded with the entry points that were found; the caller releases it.
LinkOutcome LoadAndBind();

// Why a detection, a read or a write cannot be made now ("Not linked, can't
// read.", "Not detected, can't read.", ...), or nothing when it can. The entry
// point is tested first, then the device.
std::optional<std::string> DetectRefusal();
std::optional<std::string> ReadRefusal();
std::optional<std::string> WriteRefusal();

// Asks the library for the one device present and keeps the answer in
// DeviceIndex whatever it is: "Detected.", or "Error <code> detecting." with the
// last-error code read straight after the call. Refused while unlinked, with
// DeviceIndex unchanged.
Outcome DetectDevice();

// One read of the port data into a fresh zero-filled buffer: "Read OK." with the
// words, the refusal, or "Error <result> reading.".
struct PortReading : Outcome {
    KavroPortBuffer Words{};
};
PortReading ReadPort();

// Writes the value to both words of a fresh buffer: "Write OK.", the refusal, or
// "Error <result> writing.".
Outcome WritePort(std::uint16_t value);

// Writes the two words as given, word 0 and word 1, in the library's one
// call that takes both: the same outcomes as WritePort. The device cannot be
// asked what its outputs hold, so a caller that changes one word keeps the
// other's value itself.
Outcome WritePortWords(const KavroPortBuffer &words);

// Texts as the system shows them: numbers in unsigned decimal, a word in four
// hexadecimal digits, "00FF", the port words as "00FF 1234".
std::string Decimal(std::uint32_t number);
std::string WordText(std::uint16_t word);
std::string PortText(const KavroPortBuffer &words);

// Runs a call into the device library (DetectDevice, ReadPort, WritePort) and
// gives its outcome; a fault of the library inside the call
// (platform::EExternal) ends it as a failed call does, with the fault's message
// as the sentence. The command-line program and the instrument server call the
// device this way.
template <typename Call>
auto Attempt(Call call) -> decltype(call())
{
    try {
        return call();
    } catch (const platform::EExternal &fault) {
        decltype(call()) failed{};
        failed.Succeeded = false;
        failed.Sentence = fault.Message;
        return failed;
    }
}

} // namespace core
