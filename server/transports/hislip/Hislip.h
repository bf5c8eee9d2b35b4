// HiSLIP's messages in standard C++ with no sockets: the constants, the
// 16-byte header, a stream assembler that gives whole messages with every
// payload bounded, and the writer of a message. Both channels of a session,
// sync and async, speak the same framing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hislip {

// The TCP port that HiSLIP servers listen on.
constexpr std::uint16_t Port = 4880;

// Protocol version 2.0: the major version in the high byte.
constexpr std::uint16_t ProtocolVersion = 0x0200;

// Every message starts with these two bytes.
constexpr char Prologue[2] = {'H', 'S'};

// "HS", message type, control code, 32-bit message parameter, 64-bit
// payload length, all big-endian.
constexpr std::size_t HeaderSize = 16;

enum class MessageType : std::uint8_t {
    Initialize = 0,
    InitializeResponse = 1,
    FatalError = 2,
    Error = 3,
    AsyncLock = 4,
    AsyncLockResponse = 5,
    Data = 6,
    DataEnd = 7,
    DeviceClearComplete = 8,
    DeviceClearAcknowledge = 9,
    AsyncRemoteLocalControl = 10,
    AsyncRemoteLocalResponse = 11,
    Trigger = 12,
    Interrupted = 13,
    AsyncInterrupted = 14,
    AsyncMaximumMessageSize = 15,
    AsyncMaximumMessageSizeResponse = 16,
    AsyncInitialize = 17,
    AsyncInitializeResponse = 18,
    AsyncDeviceClear = 19,
    AsyncServiceRequest = 20,
    AsyncStatusQuery = 21,
    AsyncStatusResponse = 22,
    AsyncDeviceClearAcknowledge = 23,
    AsyncLockInfo = 24,
    AsyncLockInfoResponse = 25,
    GetDescriptors = 26,
    GetDescriptorsResponse = 27,
    StartTls = 28,
    AsyncStartTls = 29,
    AsyncStartTlsResponse = 30,
    EndTls = 31,
    AsyncEndTls = 32,
    AsyncEndTlsResponse = 33,
    GetSaslMechanismList = 34,
    GetSaslMechanismListResponse = 35,
    AuthenticationStart = 36,
    AuthenticationExchange = 37,
    AuthenticationResult = 38,
    // 39 to 127 are reserved; 128 to 255 are the vendors' own.
    FirstVendorSpecific = 128,
};

// The highest message type that is not reserved below the vendors' range.
constexpr std::uint8_t LastDefinedType = 38;

// Whether a type byte names a message: one of the defined types or a
// vendor's own (which a server answers with Error, not by closing).
constexpr bool KnownType(std::uint8_t type)
{
    return type <= LastDefinedType || type >= std::uint8_t(MessageType::FirstVendorSpecific);
}

// The message type's name, for logs ("Data", "AsyncLock"); "reserved" or
// "vendor-specific" for a number that names none.
const char *TypeName(std::uint8_t type);

// The control code of FatalError: the connection closes after it.
enum class FatalCode : std::uint8_t {
    Unidentified = 0,
    PoorlyFormedHeader = 1,
    ChannelsNotEstablished = 2, // a message before both channels are open
    InvalidInitialization = 3,
    TooManyClients = 4,
    SecureConnectionFailed = 5,
};

// The control code of Error: the connection goes on.
enum class ErrorCode : std::uint8_t {
    Unidentified = 0,
    UnrecognizedMessageType = 1,
    UnrecognizedControlCode = 2,
    UnrecognizedVendorMessage = 3,
    MessageTooLarge = 4,
    AuthenticationFailed = 5,
};

// AsyncLock's control code in a request, and AsyncLockResponse's.
enum : std::uint8_t {
    LockRelease = 0,
    LockRequest = 1,
};
enum class LockResult : std::uint8_t {
    Failure = 0,       // not granted within the timeout
    Success = 1,       // granted, or an exclusive lock released
    SuccessShared = 2, // a shared lock released
    Error = 3,         // a release without a lock, a request for one already held
};

// Bits of control codes.
enum : std::uint8_t {
    // InitializeResponse's: the session runs in overlapped mode.
    OverlapBit = 0x01,
    // Data, DataEnd, Trigger, AsyncStatusQuery from a client: the client
    // has delivered a reply to the user since the last of them ("RMT").
    RmtDeliveredBit = 0x01,
    // DeviceClearComplete's and DeviceClearAcknowledge's feature bits:
    // overlapped mode asked for / agreed.
    FeatureOverlapBit = 0x01,
};

// A message's header as it travels (the prologue aside).
struct Header {
    std::uint8_t Type = 0;
    std::uint8_t Control = 0;
    std::uint32_t Parameter = 0;
    std::uint64_t Length = 0;

    friend bool operator==(const Header &a, const Header &b)
    {
        return a.Type == b.Type && a.Control == b.Control && a.Parameter == b.Parameter && a.Length == b.Length;
    }
};

// A whole message: its header and its Length bytes of payload.
struct Message {
    Header Head;
    std::string Payload;

    MessageType Type() const { return MessageType(Head.Type); }
};

// The 16 bytes of a header.
std::array<char, HeaderSize> EncodeHeader(const Header &header);

// Reads 16 bytes as a header: nothing when they do not start with "HS".
// The type is not checked here (the assembler does).
std::optional<Header> DecodeHeader(std::string_view bytes);

// A message's bytes appended to `out`: the header, with the payload's length,
// then the payload.
void AppendMessage(std::string &out, MessageType type, std::uint8_t control, std::uint32_t parameter,
                   std::string_view payload = {});
std::string EncodeMessage(MessageType type, std::uint8_t control, std::uint32_t parameter,
                          std::string_view payload = {});

// The message parameters and payloads that pack several values.
// Initialize: the client's protocol version and its two-letter vendor id.
constexpr std::uint32_t InitializeParameter(std::uint16_t version, std::uint16_t vendor)
{
    return std::uint32_t(version) << 16 | vendor;
}
// InitializeResponse: the server's protocol version and the session id.
constexpr std::uint32_t InitializeResponseParameter(std::uint16_t version, std::uint16_t session)
{
    return std::uint32_t(version) << 16 | session;
}
constexpr std::uint16_t HighHalf(std::uint32_t parameter) { return std::uint16_t(parameter >> 16); }
constexpr std::uint16_t LowHalf(std::uint32_t parameter) { return std::uint16_t(parameter); }
// AsyncMaximumMessageSize and its response: a 64-bit size, big-endian.
std::string SizePayload(std::uint64_t size);
// The size that payload holds, or nothing when it is not 8 bytes long.
std::optional<std::uint64_t> ReadSizePayload(std::string_view payload);

// Why the assembler gave up on a stream: the FatalError code to send, and a
// line for its payload (and the log).
struct Fault {
    FatalCode Code = FatalCode::Unidentified;
    std::string Reason;
};

// Cuts a channel's stream into messages. A header that does not start with
// "HS", a reserved type, or a payload longer than the bound loses the stream:
// Feed returns false from then on and Failure says what to send before the
// connection closes. A payload is never allocated beyond what has arrived
// (and the bound).
class MessageAssembler {
public:
    // A payload may hold at most `most` bytes.
    explicit MessageAssembler(std::uint64_t most) : Most(most) {}

    // Takes the bytes as they came and appends the messages they complete to
    // `messages` (those before a fault too). False once the stream is lost.
    bool Feed(std::string_view bytes, std::vector<Message> &messages);

    // What lost the stream, once Feed has returned false.
    const std::optional<Fault> &Failure() const { return Lost; }

    // Bytes of a message still to come, header included.
    std::size_t Buffered() const { return InPayload ? HeaderSize + Current.Payload.size() : HeaderBytes.size(); }

    std::uint64_t Bound() const { return Most; }

private:
    // Checks the header's bytes so far; false (Lost set) at the first wrong one.
    bool CheckHeader();

    std::uint64_t Most;
    std::string HeaderBytes; // fewer than 16 while a header is coming
    bool InPayload = false;
    Message Current;
    std::optional<Fault> Lost;
};

} // namespace hislip
