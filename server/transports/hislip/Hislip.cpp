/*
 * Converts HiSLIP messages to and from their bytes on the wire: a fixed header, then as many
 * payload bytes as the header announces. AppendMessage and EncodeMessage build outgoing messages
 * on EncodeHeader. For input, MessageAssembler::Feed takes a stream cut at arbitrary points, has
 * CheckHeader judge the header as it arrives, and hands over each message once its payload is
 * whole. The assembler keeps its place between calls, so the bytes of one connection must be fed
 * in order to the same object. After a fault it accepts nothing more.
 */
#include "Hislip.h"

#include <algorithm>

namespace hislip {

namespace {

// The payload's room grows with what arrives, never ahead of it by more than
// this, whatever length a header claims.
constexpr std::size_t ReserveStep = 64 * 1024;

// Each step moves the earlier bytes up by eight bits: 01 02 gives 1 * 256 + 2 = 258. The cast
// matters where char is signed, as a byte from 0x80 up would otherwise set all the higher bits.
// More than eight bytes would push the first ones out.
std::uint64_t FromBigEndian(std::string_view bytes)
{
    std::uint64_t value = 0;
    for (const char byte : bytes)
        value = value << 8 | std::uint8_t(byte);
    return value;
}

// Writes the lowest `size` bytes of the value, highest first: 258 in four bytes is shifted by 24,
// 16, 8 and 0 and gives 00 00 01 02.
void PutBigEndian(char *out, std::uint64_t value, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        out[i] = char(value >> (8 * (size - 1 - i)));
}

} // namespace

const char *TypeName(std::uint8_t type)
{
    static const char *const names[] = {
        "Initialize", "InitializeResponse", "FatalError", "Error", "AsyncLock", "AsyncLockResponse", "Data",
        "DataEnd", "DeviceClearComplete", "DeviceClearAcknowledge", "AsyncRemoteLocalControl",
        "AsyncRemoteLocalResponse", "Trigger", "Interrupted", "AsyncInterrupted", "AsyncMaximumMessageSize",
        "AsyncMaximumMessageSizeResponse", "AsyncInitialize", "AsyncInitializeResponse", "AsyncDeviceClear",
        "AsyncServiceRequest", "AsyncStatusQuery", "AsyncStatusResponse", "AsyncDeviceClearAcknowledge",
        "AsyncLockInfo", "AsyncLockInfoResponse", "GetDescriptors", "GetDescriptorsResponse", "StartTLS",
        "AsyncStartTLS", "AsyncStartTLSResponse", "EndTLS", "AsyncEndTLS", "AsyncEndTLSResponse",
        "GetSaslMechanismList", "GetSaslMechanismListResponse", "AuthenticationStart", "AuthenticationExchange",
        "AuthenticationResult",
    };
    // The type is the index into the table, so names must stand in the order of the type numbers.
    // This catches a missing or extra name, but not two that are swapped.
    static_assert(sizeof names / sizeof names[0] == LastDefinedType + 1);
    if (type <= LastDefinedType)
        return names[type];
    return type >= std::uint8_t(MessageType::FirstVendorSpecific) ? "vendor-specific" : "reserved";
}

// The layout is two prologue bytes, type, control, a four-byte parameter at offset 4 and an
// eight-byte payload length at offset 8. DecodeHeader reads the same offsets, so the two must
// change together.
std::array<char, HeaderSize> EncodeHeader(const Header &header)
{
    std::array<char, HeaderSize> out{};
    out[0] = Prologue[0];
    out[1] = Prologue[1];
    out[2] = char(header.Type);
    out[3] = char(header.Control);
    PutBigEndian(out.data() + 4, header.Parameter, 4);
    PutBigEndian(out.data() + 8, header.Length, 8);
    return out;
}

// Checks only the size and the prologue; whether the type is known and the length acceptable is
// for CheckHeader to say. Bytes after the header are ignored.
std::optional<Header> DecodeHeader(std::string_view bytes)
{
    if (bytes.size() < HeaderSize || bytes[0] != Prologue[0] || bytes[1] != Prologue[1])
        return std::nullopt;
    Header header;
    header.Type = std::uint8_t(bytes[2]);
    header.Control = std::uint8_t(bytes[3]);
    header.Parameter = std::uint32_t(FromBigEndian(bytes.substr(4, 4)));
    header.Length = FromBigEndian(bytes.substr(8, 8));
    return header;
}

void AppendMessage(std::string &out, MessageType type, std::uint8_t control, std::uint32_t parameter,
                   std::string_view payload)
{
    const auto header = EncodeHeader({std::uint8_t(type), control, parameter, payload.size()});
    out.append(header.data(), header.size());
    out.append(payload);
}

std::string EncodeMessage(MessageType type, std::uint8_t control, std::uint32_t parameter, std::string_view payload)
{
    std::string out;
    out.reserve(HeaderSize + payload.size());
    AppendMessage(out, type, control, parameter, payload);
    return out;
}

std::string SizePayload(std::uint64_t size)
{
    std::string out(8, '\0');
    PutBigEndian(out.data(), size, 8);
    return out;
}

std::optional<std::uint64_t> ReadSizePayload(std::string_view payload)
{
    if (payload.size() != 8)
        return std::nullopt;
    return FromBigEndian(payload);
}

// Run after each header byte, with tests that apply as soon as their byte is there: "HX" fails at
// the second byte. The length is judged at the last one, before any payload is stored. A failure
// is recorded in Lost.
bool MessageAssembler::CheckHeader()
{
    const std::size_t have = HeaderBytes.size();
    if ((have >= 1 && HeaderBytes[0] != Prologue[0]) || (have >= 2 && HeaderBytes[1] != Prologue[1])) {
        Lost = Fault{FatalCode::PoorlyFormedHeader, "the message does not start with \"HS\""};
    } else if (have >= 3 && !KnownType(std::uint8_t(HeaderBytes[2]))) {
        Lost = Fault{FatalCode::PoorlyFormedHeader,
                     "unknown message type " + std::to_string(unsigned(std::uint8_t(HeaderBytes[2])))};
    } else if (have == HeaderSize) {
        const std::uint64_t length = FromBigEndian(std::string_view(HeaderBytes).substr(8, 8));
        if (length > Most)
            Lost = Fault{FatalCode::PoorlyFormedHeader, "a payload of " + std::to_string(length) +
                                                            " bytes, above the maximum of " + std::to_string(Most)};
    }
    return !Lost;
}

// Returns false once the stream is lost, and on each call after that, since the start of the next
// message can no longer be found. Messages completed earlier in the same call stay in `messages`.
bool MessageAssembler::Feed(std::string_view bytes, std::vector<Message> &messages)
{
    if (Lost)
        return false;
    while (!bytes.empty()) {
        if (!InPayload) {
            const std::size_t take = std::min(bytes.size(), HeaderSize - HeaderBytes.size());
            // Checked a byte at a time, so that a wrong prologue or type is
            // caught as soon as it arrives, before the rest of the header.
            for (std::size_t i = 0; i < take; ++i) {
                HeaderBytes.push_back(bytes[i]);
                if (!CheckHeader()) {
                    HeaderBytes.clear();
                    return false;
                }
            }
            bytes.remove_prefix(take);
            if (HeaderBytes.size() < HeaderSize)
                break;
            // Dereferenced without a test because CheckHeader has already passed the prologue and
            // all the header's bytes are present.
            Current.Head = *DecodeHeader(HeaderBytes);
            HeaderBytes.clear();
            Current.Payload.clear();
            InPayload = true;
        }
        // Reached straight after the header even when no bytes are left, so a message with a
        // length of 0 is completed at once instead of waiting for more input.
        const std::uint64_t missing = Current.Head.Length - Current.Payload.size();
        const std::size_t take = std::size_t(std::min<std::uint64_t>(missing, bytes.size()));
        // With a claimed length of 1,000,000 and 1,000 bytes arrived, room is made for 1,000 +
        // 65,536 = 66,536 bytes. Near the end the claimed length is the smaller value and caps the
        // reservation.
        if (Current.Payload.capacity() < Current.Payload.size() + take)
            Current.Payload.reserve(std::size_t(std::min<std::uint64_t>(
                Current.Head.Length, std::uint64_t(Current.Payload.size()) + take + ReserveStep)));
        Current.Payload.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (Current.Payload.size() == Current.Head.Length) {
            messages.push_back(std::move(Current));
            // A moved-from message has unspecified contents, so a fresh one is put in place before
            // the next header.
            Current = Message{};
            InPayload = false;
        }
    }
    return true;
}

} // namespace hislip
