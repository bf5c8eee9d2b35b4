// The HiSLIP codec: messages written byte for byte and read back, a stream
// cut into messages however its bytes arrive, and the faults that lose a
// stream with the FatalError code to send.
#include "Hislip.h"

#include "Bytes.h"

#include <doctest/doctest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using hislip::MessageType;
using testing::Hex;
using testing::HexText;

namespace {

// Messages as one line each, for a failed check to show.
std::string Describe(const std::vector<hislip::Message> &messages)
{
    std::string out;
    for (const hislip::Message &m : messages)
        out += std::string(hislip::TypeName(m.Head.Type)) + " control " + std::to_string(m.Head.Control) +
               " parameter " + std::to_string(m.Head.Parameter) + " length " + std::to_string(m.Head.Length) +
               " payload [" + HexText(m.Payload) + "]\n";
    return out;
}

// Builds the message a test expects, taking the header's length from the payload so that the two
// cannot disagree. The length counts the payload alone: "*IDN?\n" gives 6, though the message
// takes 22 bytes on the wire.
hislip::Message Make(MessageType type, std::uint8_t control, std::uint32_t parameter, std::string payload = {})
{
    return {{std::uint8_t(type), control, parameter, payload.size()}, payload};
}

} // namespace

TEST_CASE("messages are written byte for byte and their headers read back")
{
    // A row holds one message three ways: as the writer made it, as bytes spelled out by hand, and
    // as the header those bytes carry. Writer and reader are both held against the hand-written
    // bytes, so a mistake they share, such as a swapped byte order, still shows.
    struct Case {
        std::string Name;
        std::string Written;
        std::string Bytes;
        hislip::Header Head;
    };
    // To read a row's hex: 4853 is "HS", then one byte of type, one of control, four of parameter
    // and eight of length, highest byte first, then the payload. AsyncLock's timeout of 3000 thus
    // stands as 00000bb8.
    const std::vector<Case> cases{
        {"Initialize with version, vendor and sub-address",
         hislip::EncodeMessage(MessageType::Initialize, 0, hislip::InitializeParameter(0x0100, 0x5a42), "hislip0"),
         Hex("4853 00 00 01005a42 0000000000000007 686973 6c697030"), {0, 0, 0x01005a42, 7}},
        {"InitializeResponse, overlapped, session 0x1234",
         hislip::EncodeMessage(MessageType::InitializeResponse, hislip::OverlapBit,
                               hislip::InitializeResponseParameter(hislip::ProtocolVersion, 0x1234)),
         Hex("4853 01 01 02001234 0000000000000000"), {1, 1, 0x02001234, 0}},
        {"FatalError with its code and a reason",
         hislip::EncodeMessage(MessageType::FatalError, std::uint8_t(hislip::FatalCode::PoorlyFormedHeader), 0, "bad"),
         Hex("4853 02 01 00000000 0000000000000003 626164"), {2, 1, 0, 3}},
        {"Error: message too large",
         hislip::EncodeMessage(MessageType::Error, std::uint8_t(hislip::ErrorCode::MessageTooLarge), 0),
         Hex("4853 03 04 00000000 0000000000000000"), {3, 4, 0, 0}},
        {"DataEnd with a message id of the top bit",
         hislip::EncodeMessage(MessageType::DataEnd, hislip::RmtDeliveredBit, 0x80000001u, "*IDN?\n"),
         Hex("4853 07 01 80000001 0000000000000006 2a49444e3f0a"), {7, 1, 0x80000001u, 6}},
        {"AsyncLock request, timeout 3000 ms, shared lock string",
         hislip::EncodeMessage(MessageType::AsyncLock, hislip::LockRequest, 3000, "ab"),
         Hex("4853 04 01 00000bb8 0000000000000002 6162"), {4, 1, 3000, 2}},
        {"AsyncMaximumMessageSizeResponse with a 64-bit size",
         hislip::EncodeMessage(MessageType::AsyncMaximumMessageSizeResponse, 0, 0,
                               hislip::SizePayload(0x0102030405060708ull)),
         Hex("4853 10 00 00000000 0000000000000008 0102030405060708"), {16, 0, 0, 8}},
        {"AsyncLockInfoResponse, the largest parameter",
         hislip::EncodeMessage(MessageType::AsyncLockInfoResponse, 1, 0xffffffffu),
         Hex("4853 19 01 ffffffff 0000000000000000"), {25, 1, 0xffffffffu, 0}},
        {"a vendor's own type",
         hislip::EncodeMessage(MessageType(200), 0xff, 0x00ff00ffu),
         Hex("4853 c8 ff 00ff00ff 0000000000000000"), {200, 0xff, 0x00ff00ffu, 0}},
    };
    for (const Case &c : cases) {
        CAPTURE(c.Name);
        CHECK(HexText(c.Written) == HexText(c.Bytes));
        const auto head = hislip::DecodeHeader(c.Bytes);
        // REQUIRE and not CHECK, since the next line dereferences the optional: a header that was
        // not read must end the test here.
        REQUIRE(head);
        CHECK(*head == c.Head);
        // EncodeHeader gives the 16 header bytes without a payload, so the row's bytes are cut to
        // HeaderSize before they are compared.
        const auto encoded = hislip::EncodeHeader(c.Head);
        CHECK(HexText(std::string(encoded.data(), encoded.size())) == HexText(c.Bytes.substr(0, hislip::HeaderSize)));
    }
    // A header's length field is all 64 bits, beyond what a payload written
    // here could hold.
    const auto big = hislip::EncodeHeader({6, 0, 7, 0xfedcba9876543210ull});
    // The length has its top bit set and eight different bytes, so a signed or 32-bit step on the
    // way, or a swapped byte, would change the result.
    CHECK(HexText(std::string(big.data(), big.size())) == HexText(Hex("4853 06 00 00000007 fedcba9876543210")));
    CHECK(hislip::DecodeHeader(std::string(big.data(), big.size()))->Length == 0xfedcba9876543210ull);
}

TEST_CASE("a header is read only from 16 bytes that start with HS; sizes only from 8 bytes")
{
    // One byte short: 15 bytes with a right prologue and type. The two after it have all 16 bytes
    // but start with "HT" and with "SH", so both prologue bytes and their order count.
    CHECK_FALSE(hislip::DecodeHeader(Hex("4853 06 00 00000000 00000000000000")));
    CHECK_FALSE(hislip::DecodeHeader(Hex("4854 06 00 00000000 0000000000000000")));
    CHECK_FALSE(hislip::DecodeHeader(Hex("5348 06 00 00000000 0000000000000000")));
    // Eight bytes, highest first: 0000000000100000 is 0x100000. Seven bytes and nine are refused
    // below instead of being padded or cut.
    CHECK(hislip::ReadSizePayload(Hex("0000000000100000")) == std::uint64_t(0x100000));
    CHECK_FALSE(hislip::ReadSizePayload(Hex("00000000001000")));
    CHECK_FALSE(hislip::ReadSizePayload(Hex("000000000010000000")));
}

TEST_CASE("the type names: every defined type, then reserved, then the vendors'")
{
    // The checks stand at the edges of the ranges: 38 is the last defined type, 39 to 127 are
    // reserved, and 128 to 255 belong to vendors.
    CHECK(std::string(hislip::TypeName(0)) == "Initialize");
    CHECK(std::string(hislip::TypeName(6)) == "Data");
    CHECK(std::string(hislip::TypeName(25)) == "AsyncLockInfoResponse");
    CHECK(std::string(hislip::TypeName(38)) == "AuthenticationResult");
    CHECK(std::string(hislip::TypeName(39)) == "reserved");
    CHECK(std::string(hislip::TypeName(127)) == "reserved");
    CHECK(std::string(hislip::TypeName(128)) == "vendor-specific");
    CHECK(std::string(hislip::TypeName(255)) == "vendor-specific");
}

TEST_CASE("a stream is cut into messages however its bytes are cut, and a fault loses it")
{
    // 22 bytes, 16 of header and 6 of payload; the trigger below is a header alone, 16 bytes. The
    // rows' cuts and Buffered values are counted from these.
    const std::string idn = hislip::EncodeMessage(MessageType::DataEnd, 0, 1, "*IDN?\n");
    const std::string trigger = hislip::EncodeMessage(MessageType::Trigger, 1, 3);
    struct Case {
        std::string Name;
        std::string Bytes;
        // Bounds the payload, not the whole message: idn passes with a bound of 6 although it is
        // 22 bytes long.
        std::uint64_t Most;
        std::vector<hislip::Message> Messages;
        bool Followed;
        std::size_t Buffered; // while followed
        std::string Reason;   // what the fault says, when lost
    };
    // Buffered counts the header too: idn cut at 19 leaves 16 + 3 bytes waiting. Type 0x27 is 39,
    // the first reserved one, and 0x7f is 127, the last. The row with length 7 and a bound of 6
    // brings all 7 bytes and is still refused, so the header decides and not what arrived.
    const std::vector<Case> cases{
        {"one message", idn, 64, {Make(MessageType::DataEnd, 0, 1, "*IDN?\n")}, true, 0, ""},
        {"a message without payload", trigger, 64, {Make(MessageType::Trigger, 1, 3)}, true, 0, ""},
        {"two messages in one piece", idn + trigger, 64,
         {Make(MessageType::DataEnd, 0, 1, "*IDN?\n"), Make(MessageType::Trigger, 1, 3)}, true, 0, ""},
        {"a header cut short, waiting", idn.substr(0, 9), 64, {}, true, 9, ""},
        {"a payload cut short, waiting", idn.substr(0, 19), 64, {}, true, 19, ""},
        {"a message, then the start of another", idn + trigger.substr(0, 3), 64,
         {Make(MessageType::DataEnd, 0, 1, "*IDN?\n")}, true, 3, ""},
        {"a payload exactly at the bound", idn, 6, {Make(MessageType::DataEnd, 0, 1, "*IDN?\n")}, true, 0, ""},
        {"a vendor's own type passes", Hex("4853 80 00 00000000 0000000000000001 00"), 64,
         {Make(MessageType(128), 0, 0, std::string(1, '\0'))}, true, 0, ""},
        {"a bad prologue", Hex("4854 06 00 00000000 0000000000000000"), 64, {}, false, 0, "\"HS\""},
        {"text instead of a header", "*IDN?\n", 64, {}, false, 0, "\"HS\""},
        {"an unknown type", Hex("4853 27 00 00000000 0000000000000000"), 64, {}, false, 0, "type 39"},
        {"the last reserved type", Hex("4853 7f 00 00000000 0000000000000000"), 64, {}, false, 0, "type 127"},
        {"a length past the bound", Hex("4853 06 00 00000000 0000000000000007 2a49444e3f0a0a"), 6, {}, false, 0,
         "7 bytes, above the maximum of 6"},
        {"the largest length, never allocated", Hex("4853 06 00 00000000 ffffffffffffffff 00"), 1 << 20, {}, false,
         0, "18446744073709551615 bytes"},
        {"a message, then a bad prologue", idn + "HX" + trigger, 64, {Make(MessageType::DataEnd, 0, 1, "*IDN?\n")},
         false, 0, "\"HS\""},
    };
    // A cut is a list of offsets where one Feed ends and the next begins; the empty list feeds all
    // bytes at once. For the 22 bytes of idn that makes 1 + 21 + 2 = 24 runs, and all must give
    // the same messages and the same end.
    for (const Case &c : cases) {
        CAPTURE(c.Name);
        // Pieces of one byte, of three, all at once, and every cut in two.
        std::vector<std::vector<std::size_t>> cuts{{}};
        for (std::size_t at = 1; at < c.Bytes.size(); ++at)
            cuts.push_back({at});
        std::vector<std::size_t> ones, threes;
        for (std::size_t at = 1; at < c.Bytes.size(); ++at)
            ones.push_back(at);
        for (std::size_t at = 3; at < c.Bytes.size(); at += 3)
            threes.push_back(at);
        cuts.push_back(ones);
        cuts.push_back(threes);
        for (const auto &cut : cuts) {
            std::string where;
            for (const std::size_t at : cut)
                where += std::to_string(at) + " ";
            CAPTURE(where);
            // A new assembler for each cut, because a lost stream cannot be taken up again and
            // bytes left waiting would run into the next cut.
            hislip::MessageAssembler assembler(c.Most);
            std::vector<hislip::Message> messages;
            bool followed = true;
            std::size_t from = 0;
            // The end of the bytes is added as the last offset, so the loop also feeds the piece
            // after the last cut: for 22 bytes cut at 9, the pieces are 0 to 9 and 9 to 22.
            std::vector<std::size_t> ends = cut;
            ends.push_back(c.Bytes.size());
            for (const std::size_t to : ends) {
                const bool fed = assembler.Feed(std::string_view(c.Bytes).substr(from, to - from), messages);
                CHECK((followed || !fed)); // once lost, the stream stays lost
                // Feeding goes on after a fault on purpose, so that the pieces behind it are seen
                // to be refused as well.
                followed = followed && fed;
                from = to;
            }
            // Holds for a lost stream too: messages complete before the fault stay delivered, as
            // in the row where "HX" follows a whole message.
            CHECK(Describe(messages) == Describe(c.Messages));
            CHECK(followed == c.Followed);
            if (c.Followed) {
                CHECK(assembler.Buffered() == c.Buffered);
                CHECK_FALSE(assembler.Failure());
            } else {
                REQUIRE(assembler.Failure());
                CHECK(assembler.Failure()->Code == hislip::FatalCode::PoorlyFormedHeader);
                // A row names a part of the reason that must occur in it, not the whole text.
                CHECK(assembler.Failure()->Reason.find(c.Reason) != std::string::npos);
                // Nothing more is read once the stream is lost.
                CHECK_FALSE(assembler.Feed(trigger, messages));
                CHECK(Describe(messages) == Describe(c.Messages));
            }
        }
    }
}

TEST_CASE("a fault is caught at the byte that shows it, before the rest of the header")
{
    struct Case {
        std::string Name;
        std::string Bytes;
        bool Followed;
    };
    // The third byte is the type: 0x40 is 64, reserved, and fails at once, while 0xff and 0x06 are
    // accepted and wait for the other 13 header bytes.
    const std::vector<Case> cases{
        {"a wrong first byte", "X", false},
        {"a wrong second byte", "HX", false},
        {"a reserved type", Hex("4853 40"), false},
        {"a vendor's type", Hex("4853 ff"), true},
        {"a defined type", Hex("4853 06"), true},
    };
    for (const Case &c : cases) {
        CAPTURE(c.Name);
        hislip::MessageAssembler assembler(64);
        std::vector<hislip::Message> messages;
        CHECK(assembler.Feed(c.Bytes, messages) == c.Followed);
        CHECK(bool(assembler.Failure()) == !c.Followed);
        if (c.Followed)
            CHECK(assembler.Buffered() == c.Bytes.size());
        // No row brings a whole header, so nothing may be handed out, whether the stream is
        // followed or lost.
        CHECK(messages.empty());
    }
}

TEST_CASE("a payload's room follows what has arrived, not what its header claims")
{
    // With the bound at the largest 64-bit number no length is refused for its size, which leaves
    // the claimed 0x7fffffffffffffff to be waited for. Room for that much could not be had, so an
    // assembler that reserved it up front would fail in the first Feed.
    hislip::MessageAssembler assembler(std::numeric_limits<std::uint64_t>::max());
    std::vector<hislip::Message> messages;
    // More than a short string holds in place, so that room is made for it.
    CHECK(assembler.Feed(Hex("4853 06 00 00000000 7fffffffffffffff") + std::string(40, 'x'), messages));
    // 16 header bytes and 40 of payload; the 100000 bytes fed next are added to them, which gives
    // 100056.
    CHECK(assembler.Buffered() == 56);
    CHECK(assembler.Feed(std::string(100000, 'y'), messages));
    CHECK(assembler.Buffered() == 100056);
    CHECK(messages.empty());
}
