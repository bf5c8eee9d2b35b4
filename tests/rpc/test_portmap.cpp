// The portmapper's program: each procedure's answer from a table, byte for
// byte, the errors of the program, its versions and its arguments, records
// that get no answer; the calls that register a mapping with another
// portmapper and the reading of its answer. Bytes in memory only (port 111
// is a table's value): no socket is opened, nothing is sent anywhere, and
// on Linux the suite runs in a network namespace of its own with lo alone
// (tests/rpc/CMakeLists.txt).
#include "Bytes.h"
#include "Portmap.h"

#include <doctest/doctest.h>

#include <optional>
#include <string>
#include <vector>

using rpc::portmap::Mapping;
using testing::Hex;
using testing::HexText;

namespace {

// The portmapper's own mappings, VXI-11's core channel, and a program with
// two versions.
const std::vector<Mapping> Served{
    {100000, 2, 6, 111},
    {100000, 2, 17, 111},
    {0x0607af, 1, 6, 9010},
    {200000, 1, 6, 700},
    {200000, 3, 6, 703},
};

// A call of xid 0x0badcafe with AUTH_NONE, then the arguments.
std::string CallOf(std::uint32_t program, std::uint32_t version, std::uint32_t procedure, const std::string &args = "")
{
    // The writer is unframed, so the record starts at the xid with no mark before it, which is the
    // form Answer takes its record in.
    rpc::XdrWriter writer;
    rpc::BeginCall(writer, {0x0badcafe, program, version, procedure});
    // The arguments come as hexadecimal text, so a row can give too few, too many or malformed
    // ones that a typed writer could not produce.
    return writer.Bytes() + Hex(args);
}

// Fixes program 100000 and version 2, so a row that uses this helper varies only the procedure and
// its arguments. Rows about a wrong program or version go through CallOf instead.
std::string PortmapCall(std::uint32_t procedure, const std::string &args = "")
{
    return CallOf(100000, 2, procedure, args);
}

// The answer as hexadecimal text, or "none".
std::string Answered(const std::vector<Mapping> &table, const std::string &record)
{
    // Each call gets a fresh writer, so nothing from an earlier row can show up in this reply.
    // When Answer returns false the writer's content is not looked at: the record gets no reply at
    // all, which differs from a reply that carries an error.
    rpc::XdrWriter reply;
    if (!rpc::portmap::Answer(table, record, reply))
        return "none";
    return HexText(reply.Bytes());
}

// xid, REPLY, MSG_ACCEPTED, verifier AUTH_NONE.
const std::string Accepted = "0badcafe 00000001 00000000 00000000 00000000";
// The sixth word is the accept status, 0 for success. Error rows append their own to Accepted
// instead: 1 for an unknown program, 2 for a version mismatch, 3 for an unknown procedure, 4 for
// arguments that can't be read. Accepted has to stay defined above this line, since constants of
// one file are initialised in the order they are written.
const std::string Success = Accepted + "00000000";

} // namespace

TEST_CASE("the portmapper answers each call from its table, or with the error that fits, byte for byte")
{
    // Table comes last and has a default, so that only the rows about an empty table need to name
    // one.
    struct Case {
        std::string Name;
        std::string Record;
        std::string Reply; // hexadecimal, or "none"
        const std::vector<Mapping> *Table = &Served;
    };
    // Declared before the rows because two of them keep its address; it has to live as long as
    // they are used.
    const std::vector<Mapping> empty;
    // Ports come back as a whole word: 9010 is 00002332, 111 is 0000006f, 703 is 000002bf. Program
    // 200000 (00030d40) is held in versions 1 and 3, so asking for version 2 gives the port of
    // version 1, 700 or 000002bc. DUMP puts a 1 before each mapping and a 0 after the last, so an
    // empty table is that 0 alone. A version mismatch is followed by the lowest and highest
    // version served, here 2 and 2.
    const std::vector<Case> cases{
        {"NULL", PortmapCall(0), Success},
        {"NULL with bytes after it", PortmapCall(0, "00000001"), Success},
        {"GETPORT of VXI-11's core channel", PortmapCall(3, "000607af 00000001 00000006 00000000"),
         Success + "00002332"},
        {"GETPORT ignores the port asked with", PortmapCall(3, "000607af 00000001 00000006 0000ffff"),
         Success + "00002332"},
        {"GETPORT of a protocol the program is not on", PortmapCall(3, "000607af 00000001 00000011 00000000"),
         Success + "00000000"},
        {"GETPORT of the portmapper on UDP", PortmapCall(3, "000186a0 00000002 00000011 00000000"),
         Success + "0000006f"},
        {"GETPORT of a version held", PortmapCall(3, "00030d40 00000003 00000006 00000000"), Success + "000002bf"},
        {"GETPORT of a version not held gives the program's first",
         PortmapCall(3, "00030d40 00000002 00000006 00000000"), Success + "000002bc"},
        {"GETPORT of a program not held", PortmapCall(3, "000607b0 00000001 00000006 00000000"),
         Success + "00000000"},
        {"GETPORT of an unknown protocol", PortmapCall(3, "000607af 00000001 00000063 00000000"),
         Success + "00000000"},
        {"GETPORT cut short", PortmapCall(3, "000607af 00000001 00000006"), Accepted + "00000004"},
        {"GETPORT without arguments", PortmapCall(3), Accepted + "00000004"},
        {"DUMP", PortmapCall(4),
         Success + "00000001 000186a0 00000002 00000006 0000006f"
                   "00000001 000186a0 00000002 00000011 0000006f"
                   "00000001 000607af 00000001 00000006 00002332"
                   "00000001 00030d40 00000001 00000006 000002bc"
                   "00000001 00030d40 00000003 00000006 000002bf"
                   "00000000"},
        {"DUMP of an empty table", PortmapCall(4), Success + "00000000", &empty},
        {"GETPORT in an empty table", PortmapCall(3, "000607af 00000001 00000006 00000000"), Success + "00000000",
         &empty},
        {"SET is refused", PortmapCall(1, "00030d41 00000001 00000006 00000457"), Success + "00000000"},
        {"UNSET is refused", PortmapCall(2, "000607af 00000001 00000006 00002332"), Success + "00000000"},
        {"SET cut short", PortmapCall(1, "00030d41 00000001"), Accepted + "00000004"},
        {"UNSET without arguments", PortmapCall(2), Accepted + "00000004"},
        {"CALLIT", PortmapCall(5, "000607af 00000001 0000000a 00000000"), Accepted + "00000003"},
        {"a procedure beyond CALLIT", PortmapCall(6), Accepted + "00000003"},
        {"the largest procedure", PortmapCall(0xffffffff), Accepted + "00000003"},
        {"version 3 (rpcbind's)", CallOf(100000, 3, 3), Accepted + "00000002 00000002 00000002"},
        {"version 4", CallOf(100000, 4, 4), Accepted + "00000002 00000002 00000002"},
        {"version 1", CallOf(100000, 1, 0), Accepted + "00000002 00000002 00000002"},
        {"another program", CallOf(0x0607af, 1, 10), Accepted + "00000001"},
        {"another program at the portmapper's version", CallOf(100001, 2, 3), Accepted + "00000001"},
        {"AUTH_SYS credentials",
         [] {
             // AUTH_SYS credentials have a body, unlike AUTH_NONE, so the arguments start further
             // into the record. The right port comes back only if the credentials are passed over
             // by their own length. The lambda is called on the spot because the row needs a
             // finished string.
             rpc::XdrWriter writer;
             rpc::BeginCallAsUser(writer, {0x0badcafe, 100000, 2, 3}, 1000, 1000);
             return writer.Bytes() + Hex("000607af 00000001 00000006 00000000");
         }(),
         Success + "00002332"},
        {"RPC version 3", Hex("0badcafe 00000000 00000003 000186a0 00000002 00000000"),
         "0badcafe 00000001 00000001 00000000 00000002 00000002"},
        {"a reply", Hex(Success), "none"},
        {"an empty record", "", "none"},
        {"a header cut short", Hex("0badcafe 00000000 00000002 000186a0 00000002"), "none"},
        {"credentials past their bound",
         Hex("0badcafe 00000000 00000002 000186a0 00000002 00000000 00000001 00000194") + std::string(404, '\0') +
             Hex("00000000 00000000"),
         "none"},
    };
    // The row with credentials past their bound carries all the 404 bytes (00000194) it announces,
    // four more than RPC's limit of 400. It is therefore refused for the length itself, not for
    // being cut short.
    for (const Case &c : cases) {
        CAPTURE(c.Name);
        // Going through Hex and back brings the spaced text of the table to the layout HexText
        // gives. The word "none" is not hexadecimal and has to skip that step.
        const std::string expected = c.Reply == "none" ? c.Reply : HexText(Hex(c.Reply));
        CHECK(Answered(*c.Table, c.Record) == expected);
    }
}

TEST_CASE("a registration's SET and UNSET are the portmapper's calls with AUTH_SYS, byte for byte")
{
    const Mapping vxi11{0x0607af, 1, 6, 9010};
    // xid, CALL, RPC 2, program 100000 version 2, the procedure; AUTH_SYS
    // for uid 1000 gid 1000 on "localhost"; the verifier AUTH_NONE; the mapping.
    const auto call = [](const char *procedure) {
        // The credential length 00000020 is 32 bytes: 4 for the stamp, 4 for the name's length, 12
        // for the nine letters of "localhost" with padding, 4 each for uid and gid, and 4 for the
        // count of further groups, which is 0. The ids 1000 appear as 000003e8.
        return HexText(Hex(std::string("00000005 00000000 00000002 000186a0 00000002 ") + procedure +
                           "00000001 00000020 00000000 00000009 6c6f6361 6c686f73 74000000 000003e8 000003e8 00000000"
                           "00000000 00000000"
                           "000607af 00000001 00000006 00002332"));
    };
    rpc::XdrWriter set;
    rpc::portmap::WriteSet(set, 5, vxi11, 1000, 1000);
    CHECK(HexText(set.Bytes()) == call("00000001"));
    // UNSET gets a writer of its own, so that set still holds the SET call alone when it is passed
    // to Answer below.
    rpc::XdrWriter unset;
    rpc::portmap::WriteUnset(unset, 5, vxi11, 1000, 1000);
    CHECK(HexText(unset.Bytes()) == call("00000002"));

    // And the portmapper of this program reads them, and refuses them.
    rpc::XdrWriter reply;
    REQUIRE(rpc::portmap::Answer(Served, set.Bytes(), reply));
    // Compared with false rather than checked with CHECK_FALSE, because ReadAnswer gives an
    // optional. An empty optional is not equal to false, so an answer that could not be read fails
    // here, and only a refusal that was read passes.
    CHECK(rpc::portmap::ReadAnswer(reply.Bytes(), 5) == false);
}

TEST_CASE("another portmapper's answer is its boolean, for the call's xid and a successful reply only")
{
    // Answer has three outcomes: registered, refused, and empty when the bytes are no usable
    // answer to this call.
    struct Case {
        std::string Name;
        std::string Reply;
        std::optional<bool> Answer;
    };
    // The six words before the boolean: xid 5, REPLY, accepted, an empty verifier in two words,
    // and status 0. Rows append the boolean, or leave it out.
    const std::string success = "00000005 00000001 00000000 00000000 00000000 00000000";
    // The failing rows each break one thing: the boolean's value or presence, the xid, the accept
    // status, the reply status (1 is a denied call) or the message type (0 is a call).
    const std::vector<Case> cases{
        {"true", Hex(success + "00000001"), true},
        {"false", Hex(success + "00000000"), false},
        {"a boolean of 2", Hex(success + "00000002"), std::nullopt},
        {"no boolean", Hex(success), std::nullopt},
        {"another call's", Hex("00000006 00000001 00000000 00000000 00000000 00000000 00000001"), std::nullopt},
        {"PROC_UNAVAIL", Hex("00000005 00000001 00000000 00000000 00000000 00000003"), std::nullopt},
        {"AUTH_ERROR", Hex("00000005 00000001 00000001 00000001 00000002"), std::nullopt},
        {"a call", Hex("00000005 00000000 00000002 000186a0 00000002 00000001"), std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const Case &c : cases) {
        CAPTURE(c.Name);
        CHECK(rpc::portmap::ReadAnswer(c.Reply, 5) == c.Answer);
    }
}
