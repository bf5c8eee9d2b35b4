// Writes one message of each type that a HiSLIP reader of version 1.1 knows,
// each through the codec's writer, as lines of "type-number type-name hex"
// for tshark_check.py to hand to tshark's dissector.
#include "Hislip.h"

#include <cstdint>
#include <cstdio>
#include <string>

using hislip::MessageType;

namespace {

// Prints one line per message: the type as a decimal number, its name, then header and payload run
// together as hex. Without a payload the hex is the 16 header bytes alone, 32 digits.
void Print(MessageType type, std::uint8_t control, std::uint32_t parameter, const std::string &payload = {})
{
    const std::string bytes = hislip::EncodeMessage(type, control, parameter, payload);
    std::printf("%u %s ", unsigned(type), hislip::TypeName(std::uint8_t(type)));
    // The cast to uint8_t comes first because char may be signed: the byte 0xff would otherwise
    // widen to ffffffff and print eight digits where the reader of the line counts on two.
    for (const char byte : bytes)
        std::printf("%02x", unsigned(std::uint8_t(byte)));
    std::printf("\n");
}

} // namespace

int main()
{
    // The parameter packs two 16-bit halves, version above vendor: 0x0100 and 0x5a42 give
    // 01005a42.
    Print(MessageType::Initialize, 0, hislip::InitializeParameter(0x0100, 0x5a42), "hislip0");
    Print(MessageType::InitializeResponse, hislip::OverlapBit,
          hislip::InitializeResponseParameter(hislip::ProtocolVersion, 0x1234));
    Print(MessageType::FatalError, std::uint8_t(hislip::FatalCode::PoorlyFormedHeader), 0, "bad header");
    Print(MessageType::Error, std::uint8_t(hislip::ErrorCode::MessageTooLarge), 0, "too large");
    Print(MessageType::AsyncLock, hislip::LockRequest, 3000, "shared");
    Print(MessageType::AsyncLockResponse, std::uint8_t(hislip::LockResult::Success), 0);
    // The message ids from here on are even and rise by two, from 0xffffff00 to 0xffffff0a; the
    // Interrupted pair below shares one id, 0xffffff08.
    Print(MessageType::Data, 0, 0xffffff00u, "*RST;");
    Print(MessageType::DataEnd, hislip::RmtDeliveredBit, 0xffffff02u, "*IDN?\n");
    Print(MessageType::DeviceClearComplete, hislip::FeatureOverlapBit, 0);
    Print(MessageType::DeviceClearAcknowledge, 0, 0);
    Print(MessageType::AsyncRemoteLocalControl, 1, 0xffffff04u);
    Print(MessageType::AsyncRemoteLocalResponse, 0, 0);
    Print(MessageType::Trigger, 0, 0xffffff06u);
    Print(MessageType::Interrupted, 0, 0xffffff08u);
    Print(MessageType::AsyncInterrupted, 0, 0xffffff08u);
    Print(MessageType::AsyncMaximumMessageSize, 0, 0, hislip::SizePayload(0x10000000ull));
    Print(MessageType::AsyncMaximumMessageSizeResponse, 0, 0, hislip::SizePayload(1u << 20));
    // The session id 0x1234 is the one InitializeResponse gave above, so the samples agree as one
    // session's would.
    Print(MessageType::AsyncInitialize, 0, 0x1234);
    Print(MessageType::AsyncInitializeResponse, 0, 0x5a42);
    Print(MessageType::AsyncDeviceClear, 0, 0);
    Print(MessageType::AsyncServiceRequest, 0x40, 0);
    Print(MessageType::AsyncStatusQuery, hislip::RmtDeliveredBit, 0xffffff0au);
    Print(MessageType::AsyncStatusResponse, 0x50, 0);
    Print(MessageType::AsyncDeviceClearAcknowledge, hislip::FeatureOverlapBit, 0);
    Print(MessageType::AsyncLockInfo, 0, 0);
    Print(MessageType::AsyncLockInfoResponse, 1, 2);
    return 0;
}
