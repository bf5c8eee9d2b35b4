/*
 * Binds the device library at run time and makes every detection, read and write through entry
 * points held in process-wide variables. LoadAndBind fills the pointers, DetectDevice then fills
 * DeviceIndex, and ReadPort and WritePortWords need both. Each operation asks its refusal function
 * first, so a call made out of order returns a sentence rather than going through a null pointer.
 */
#include "DeviceLink.h"

#include "EntryPointCall.h"

using device::NoDevice;
using device::OnlyDevice;

platform::ModuleHandle LibHandle = nullptr;
ResolveDeviceIndexProc ResolveProc = nullptr;
DIO_ReadAllProc ReadAllProc = nullptr;
DIO_WriteAllProc WriteAllProc = nullptr;
KavroDeviceIndex DeviceIndex = NoDevice;

namespace core {
namespace {

// "Error <code> <what>.", the code in unsigned decimal, never interpreted.
std::string ErrorSentence(std::uint32_t code, const char *what)
{
    return "Error " + Decimal(code) + ' ' + what + '.';
}

Outcome Failure(std::string sentence)
{
    return {false, std::move(sentence)};
}

template <typename Proc>
Proc LookUp(const char *exportName)
{
    // A missing export stays null through the cast. The compiler can't check Proc against the
    // export, so the two signatures must agree.
    return reinterpret_cast<Proc>(platform::GetProcAddress(LibHandle, exportName));
}

} // namespace

void ReleaseLibrary()
{
    // Cleared before the library is freed, as they would otherwise point into unloaded code.
    // DeviceIndex is left alone; ForgetDevice resets that.
    ResolveProc = nullptr;
    ReadAllProc = nullptr;
    WriteAllProc = nullptr;
    if (LibHandle)
        platform::FreeLibrary(LibHandle);
    LibHandle = nullptr;
}

void ForgetDevice()
{
    DeviceIndex = NoDevice;
}

LinkOutcome LoadAndBind()
{
    // Overwrites the handle without freeing an earlier one, so ReleaseLibrary has to come first
    // when a library is loaded.
    LibHandle = platform::LoadLibrary(device::LibraryFile);
    if (!LibHandle)
        return {LinkResult::NotLoaded, ErrorSentence(platform::GetLastError(), "loading library")};

    ResolveProc = LookUp<ResolveDeviceIndexProc>(KAVRO_RESOLVE_EXPORT);
    ReadAllProc = LookUp<DIO_ReadAllProc>(KAVRO_READ_ALL_EXPORT);
    WriteAllProc = LookUp<DIO_WriteAllProc>(KAVRO_WRITE_ALL_EXPORT);
    if (ResolveProc && ReadAllProc && WriteAllProc)
        return {LinkResult::Linked, "Linked."};
    return {LinkResult::ExportsMissing, "Failed to get proc addresses."};
}

std::optional<std::string> DetectRefusal()
{
    if (!ResolveProc)
        return "Not linked, can't detect.";
    return std::nullopt;
}

std::optional<std::string> ReadRefusal()
{
    if (!ReadAllProc)
        return "Not linked, can't read.";
    if (DeviceIndex == NoDevice)
        return "Not detected, can't read.";
    return std::nullopt;
}

std::optional<std::string> WriteRefusal()
{
    if (!WriteAllProc)
        return "Not linked, can't write.";
    if (DeviceIndex == NoDevice)
        return "Not detected, can't write.";
    return std::nullopt;
}

Outcome DetectDevice()
{
    if (auto refusal = DetectRefusal())
        return Failure(std::move(*refusal));
    // A failed detection replaces an index found earlier, so reads and writes are then refused. If
    // the call throws, the old index stays.
    DeviceIndex = platform::CallEntryPoint(ResolveProc, OnlyDevice);
    if (DeviceIndex == NoDevice) {
        const std::uint32_t reason = platform::GetLastError(); // before anything can overwrite it
        return Failure(ErrorSentence(reason, "detecting"));
    }
    return {true, "Detected."};
}

PortReading ReadPort()
{
    PortReading reading;
    if (auto refusal = ReadRefusal()) {
        reading.Sentence = std::move(*refusal);
        return reading;
    }
    KavroPortBuffer buffer{};
    const KavroStatus status = platform::CallEntryPoint(ReadAllProc, DeviceIndex, &buffer);
    // The error code is the call's own result here, not the last-error code that detection uses.
    // Words stays zero on failure.
    if (status != 0) {
        reading.Sentence = ErrorSentence(status, "reading");
        return reading;
    }
    reading.Succeeded = true;
    reading.Sentence = "Read OK.";
    reading.Words = buffer;
    return reading;
}

Outcome WritePort(std::uint16_t value)
{
    KavroPortBuffer buffer{};
    buffer.Words[0] = buffer.Words[1] = value;
    return WritePortWords(buffer);
}

Outcome WritePortWords(const KavroPortBuffer &words)
{
    if (auto refusal = WriteRefusal())
        return Failure(std::move(*refusal));
    const KavroPortBuffer buffer = words; // the library is handed a copy of its own
    const KavroStatus status = platform::CallEntryPoint(WriteAllProc, DeviceIndex, &buffer);
    if (status != 0)
        return Failure(ErrorSentence(status, "writing"));
    return {true, "Write OK."};
}

std::string Decimal(std::uint32_t number)
{
    // Unsigned, so a code of 0xFFFFFFFF reads 4294967295, not -1.
    return std::to_string(number);
}

std::string WordText(std::uint16_t word)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text(4, '0');
    // Highest digit first: for 0x1A2F the shifts 12, 8, 4 and 0 leave 1, A, 2 and F after the
    // mask.
    for (int nibble = 0; nibble < 4; ++nibble)
        text[std::size_t(nibble)] = digits[(word >> (12 - 4 * nibble)) & 0xF];
    return text;
}

std::string PortText(const KavroPortBuffer &words)
{
    return WordText(words.Words[0]) + ' ' + WordText(words.Words[1]);
}

} // namespace core
