// The call and reply headers: a call read with its credentials and verifier
// bounded, another RPC version told apart, anything else no call; every
// reply a server gives and the calls a client makes, byte for byte against
// XDR written by hand; a client reading the reply to its call. Bytes in
// memory only: no socket is opened, nothing is sent anywhere, and on Linux
// the suite runs in a network namespace of its own with lo alone
// (tests/rpc/CMakeLists.txt).
#include "Bytes.h"
#include "Rpc.h"

#include <doctest/doctest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using testing::Hex;
using testing::HexText;

namespace {

// A call of the portmapper's GETPORT (100000 v2, procedure 3), xid 1,
// before its credentials.
const std::string Head = "00000001 00000000 00000002 000186a0 00000002 00000003";
const std::string None = "00000000 00000000"; // AUTH_NONE, no body

// An authentication of the flavour with a body of `size` bytes.
std::string Authentication(std::uint32_t flavour, std::size_t size)
{
    rpc::XdrWriter writer;
    writer.U32(flavour);
    writer.Opaque(std::string(size, '\x5a'));
    return testing::HexText(writer.Bytes());
}

std::string KindName(rpc::Incoming::Kind kind)
{
    switch (kind) {
    case rpc::Incoming::Kind::Call:
        return "Call";
    case rpc::Incoming::Kind::WrongVersion:
        return "WrongVersion";
    case rpc::Incoming::Kind::NotCall:
        return "NotCall";
    }
    return "?";
}

} // namespace

TEST_CASE("a call's header is read, its credentials and verifier of any flavour skipped up to 400 bytes each")
{
    struct Case {
        std::string Name;
        std::string Bytes;
        std::string Kind;
        std::uint32_t Xid;
        std::size_t Left; // the arguments, for a call
    };
    const std::string args = "0006 07af 00000001 00000006 00000000";
    const std::vector<Case> cases{
        {"AUTH_NONE and its arguments", Hex(Head + None + None + args), "Call", 1, 16},
        {"no arguments", Hex(Head + None + None), "Call", 1, 0},
        {"AUTH_SYS credentials", Hex(Head + Authentication(1, 32) + None + args), "Call", 1, 16},
        {"an unknown flavour", Hex(Head + Authentication(99, 5) + Authentication(98, 3) + args), "Call", 1, 16},
        {"credentials of 400 bytes", Hex(Head + Authentication(1, 400) + None), "Call", 1, 0},
        {"a verifier of 400 bytes", Hex(Head + None + Authentication(6, 400)), "Call", 1, 0},
        {"credentials of 401 bytes", Hex(Head + Authentication(1, 401) + None), "NotCall", 0, 0},
        {"a verifier of 401 bytes", Hex(Head + None + Authentication(6, 401)), "NotCall", 0, 0},
        {"credentials longer than the record", Hex(Head + "00000001 00000010 5a5a5a5a"), "NotCall", 0, 0},
        {"no verifier", Hex(Head + None), "NotCall", 0, 0},
        {"a verifier cut short", Hex(Head + None + "00000000"), "NotCall", 0, 0},
        {"a header cut short", Hex("00000001 00000000 00000002 000186a0"), "NotCall", 0, 0},
        {"an xid alone", Hex("00000001"), "NotCall", 0, 0},
        {"an empty record", "", "NotCall", 0, 0},
        {"RPC version 3", Hex("0000abcd 00000000 00000003 000186a0 00000002 00000003" + None + None), "WrongVersion",
         0xabcd, 0},
        {"RPC version 1, nothing after it", Hex("0000abce 00000000 00000001"), "WrongVersion", 0xabce, 0},
        {"a call cut before its RPC version", Hex("0000abcf 00000000"), "NotCall", 0, 0},
        {"a reply", Hex("00000001 00000001 00000000 00000000 00000000 00000000"), "NotCall", 0, 0},
        {"a message type of 2", Hex("00000001 00000002 00000002"), "NotCall", 0, 0},
    };
    for (const Case &c : cases) {
        CAPTURE(c.Name);
        rpc::XdrReader reader(c.Bytes);
        const rpc::Incoming incoming = rpc::ReadCall(reader);
        CHECK(KindName(incoming.What) == c.Kind);
        if (incoming.What != rpc::Incoming::Kind::NotCall)
            CHECK(incoming.Header.Xid == c.Xid);
        if (incoming.What == rpc::Incoming::Kind::Call) {
            CHECK(incoming.Header.Program == 100000);
            CHECK(incoming.Header.Version == 2);
            CHECK(incoming.Header.Procedure == 3);
            CHECK(reader.Left() == c.Left);
        }
    }
}

TEST_CASE("every reply and call is written as XDR says, byte for byte")
{
    const rpc::Call call{7, 100000, 2, 3};
    struct Case {
        std::string Name;
        std::function<void(rpc::XdrWriter &)> Write;
        std::string Bytes;
    };
    // xid, REPLY, MSG_ACCEPTED, verifier AUTH_NONE, then the status.
    const std::string accepted = "12345678 00000001 00000000 00000000 00000000";
    const std::vector<Case> cases{
        {"SUCCESS", [](rpc::XdrWriter &w) { rpc::AcceptSuccess(w, 0x12345678); }, accepted + "00000000"},
        {"PROG_UNAVAIL", [](rpc::XdrWriter &w) { rpc::ProgramUnavailable(w, 0x12345678); }, accepted + "00000001"},
        {"PROG_MISMATCH", [](rpc::XdrWriter &w) { rpc::ProgramMismatch(w, 0x12345678, 1, 3); },
         accepted + "00000002 00000001 00000003"},
        {"PROC_UNAVAIL", [](rpc::XdrWriter &w) { rpc::ProcedureUnavailable(w, 0x12345678); }, accepted + "00000003"},
        {"GARBAGE_ARGS", [](rpc::XdrWriter &w) { rpc::GarbageArguments(w, 0x12345678); }, accepted + "00000004"},
        {"SYSTEM_ERR", [](rpc::XdrWriter &w) { rpc::SystemError(w, 0x12345678); }, accepted + "00000005"},
        // xid, REPLY, MSG_DENIED, RPC_MISMATCH, versions 2 to 2.
        {"RPC_MISMATCH", [](rpc::XdrWriter &w) { rpc::RpcMismatch(w, 0x12345678); },
         "12345678 00000001 00000001 00000000 00000002 00000002"},
        // xid, CALL, RPC version 2, program, version, procedure, AUTH_NONE twice.
        {"a call", [&](rpc::XdrWriter &w) { rpc::BeginCall(w, call); },
         "00000007 00000000 00000002 000186a0 00000002 00000003 00000000 00000000 00000000 00000000"},
        // The credentials AUTH_SYS: stamp 0, "localhost", uid 1000, gid 100,
        // no other groups; the verifier AUTH_NONE.
        {"a call as a user", [&](rpc::XdrWriter &w) { rpc::BeginCallAsUser(w, call, 1000, 100); },
         "00000007 00000000 00000002 000186a0 00000002 00000003"
         "00000001 00000020 00000000 00000009 6c6f6361 6c686f73 74000000 000003e8 00000064 00000000"
         "00000000 00000000"},
    };
    for (const Case &c : cases) {
        CAPTURE(c.Name);
        rpc::XdrWriter writer;
        c.Write(writer);
        CHECK(HexText(writer.Bytes()) == HexText(Hex(c.Bytes)));
    }
}

TEST_CASE("a client's calls read back as calls with their header")
{
    const rpc::Call call{0xdeadbeef, 0x0607af, 1, 10};
    for (const bool asUser : {false, true}) {
        CAPTURE(asUser);
        rpc::XdrWriter writer;
        if (asUser)
            rpc::BeginCallAsUser(writer, call, 0, 0);
        else
            rpc::BeginCall(writer, call);
        writer.U32(99);
        rpc::XdrReader reader(writer.Bytes());
        const rpc::Incoming incoming = rpc::ReadCall(reader);
        REQUIRE(incoming.What == rpc::Incoming::Kind::Call);
        CHECK(incoming.Header.Xid == call.Xid);
        CHECK(incoming.Header.Program == call.Program);
        CHECK(incoming.Header.Version == call.Version);
        CHECK(incoming.Header.Procedure == call.Procedure);
        CHECK(reader.U32() == 99);
    }
}

TEST_CASE("a client takes the reply to its call accepted with SUCCESS, and no other")
{
    struct Case {
        std::string Name;
        std::string Bytes;
        std::optional<bool> Success; // none: Garbage
        std::size_t Left;            // the results, after a success
    };
    const std::string accepted = "00000009 00000001 00000000 00000000 00000000";
    const std::vector<Case> cases{
        {"SUCCESS and its results", Hex(accepted + "00000000 00000001"), true, 4},
        {"SUCCESS with a verifier of another flavour",
         Hex("00000009 00000001 00000000 00000002 00000004 01020304 00000000 00000001"), true, 4},
        {"SUCCESS to another call", Hex("00000008 00000001 00000000 00000000 00000000 00000000"), false, 0},
        {"PROG_UNAVAIL", Hex(accepted + "00000001"), false, 0},
        {"PROG_MISMATCH", Hex(accepted + "00000002 00000002 00000002"), false, 0},
        {"PROC_UNAVAIL", Hex(accepted + "00000003"), false, 0},
        {"GARBAGE_ARGS", Hex(accepted + "00000004"), false, 0},
        {"SYSTEM_ERR", Hex(accepted + "00000005"), false, 0},
        {"RPC_MISMATCH", Hex("00000009 00000001 00000001 00000000 00000002 00000002"), false, 0},
        {"AUTH_ERROR", Hex("00000009 00000001 00000001 00000001 00000005"), false, 0},
        {"an unknown accepted status", Hex(accepted + "00000006"), std::nullopt, 0},
        {"an unknown reason to deny", Hex("00000009 00000001 00000001 00000002"), std::nullopt, 0},
        {"an unknown reply status", Hex("00000009 00000001 00000002"), std::nullopt, 0},
        {"PROG_MISMATCH cut short", Hex(accepted + "00000002 00000002"), std::nullopt, 0},
        {"a reply cut short", Hex("00000009 00000001 00000000 00000000"), std::nullopt, 0},
        {"a call", Hex("00000009 00000000 00000002 000186a0 00000002 00000003" + None + None), std::nullopt, 0},
        {"nothing", "", std::nullopt, 0},
    };
    for (const Case &c : cases) {
        CAPTURE(c.Name);
        rpc::XdrReader reader(c.Bytes);
        std::optional<bool> success;
        try {
            success = rpc::ReadSuccessReply(reader, 9);
        } catch (const rpc::Garbage &) {
        }
        CHECK(success == c.Success);
        if (success == true)
            CHECK(reader.Left() == c.Left);
    }
}
