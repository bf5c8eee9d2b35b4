// Fuzzes ONC RPC as the portmapper meets it: any bytes, cut into pieces of a
// size the first byte chooses, through the record assembler, each record
// read as a call and answered by the portmapper's program; the same bytes as
// one datagram; and every record read as a client reads a reply. Besides not
// crashing or leaking: no record passes the bound, a record gets a reply
// exactly when it is a call, and every reply decodes as a reply to the
// call's xid, whole, with the results its procedure gives, and comes out of
// its record mark again as it went in. No socket is opened: 111 is a
// mapping's value in a table, and nothing is sent anywhere; scripts/fuzz
// runs it in a network namespace of its own with lo alone all the same.
#include "Portmap.h"
#include "Rpc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t Most = 2048;

[[noreturn]] void Broken(const char *what, std::string_view bytes)
{
    std::fprintf(stderr, "rpc: %s (%zu bytes)\n", what, bytes.size());
    std::abort();
}

const std::vector<rpc::portmap::Mapping> Table{
    {100000, 2, rpc::portmap::Tcp, 111},
    {100000, 2, rpc::portmap::Udp, 111},
    {0x0607af, 1, rpc::portmap::Tcp, 9010},
};

// The reply decoded as a client decodes it, against the call it answers.
void CheckReply(std::string_view reply, const rpc::Incoming &incoming, std::string_view record)
{
    rpc::XdrReader reader(reply);
    bool success = false;
    try {
        success = rpc::ReadSuccessReply(reader, incoming.Header.Xid);
    } catch (const rpc::Garbage &) {
        Broken("a reply that does not decode", record);
    }
    if (!success) {
        // An error: what it says is all it holds, and it answers the call.
        rpc::XdrReader again(reply);
        if (again.U32() != incoming.Header.Xid)
            Broken("an error replying to another xid", record);
        if (reader.Left() != 0)
            Broken("bytes after an error", record);
        return;
    }
    if (incoming.What != rpc::Incoming::Kind::Call || incoming.Header.Program != rpc::portmap::Program ||
        incoming.Header.Version != rpc::portmap::Version)
        Broken("a success to a call the portmapper does not serve", record);
    const std::size_t left = reader.Left();
    switch (incoming.Header.Procedure) {
    case rpc::portmap::Null:
        if (left != 0)
            Broken("NULL with results", record);
        break;
    case rpc::portmap::Set:
    case rpc::portmap::Unset:
        if (left != 4 || reader.U32() != 0)
            Broken("SET or UNSET not refused", record);
        break;
    case rpc::portmap::GetPort:
        if (left != 4)
            Broken("GETPORT without its port", record);
        break;
    case rpc::portmap::Dump:
        if (left != 4 + 20 * Table.size())
            Broken("DUMP without the table", record);
        break;
    default:
        Broken("a success of a procedure the portmapper does not have", record);
    }
}

void Answer(std::string_view record)
{
    rpc::XdrReader reader(record);
    const rpc::Incoming incoming = rpc::ReadCall(reader);
    rpc::XdrWriter reply(true);
    const bool answered = rpc::portmap::Answer(Table, record, reply);
    if (answered != (incoming.What != rpc::Incoming::Kind::NotCall))
        Broken(answered ? "a reply to what is no call" : "no reply to a call", record);
    if (!answered)
        return;
    const std::string framed = reply.Record();
    rpc::RecordAssembler assembler(Most);
    std::vector<std::string> replies;
    if (!assembler.Feed(framed, replies) || replies.size() != 1 || assembler.Buffered() != 0)
        Broken("a reply's record that does not come out of its mark", record);
    CheckReply(replies.front(), incoming, record);
}

// A client reading anything as the answer to its call gives an answer or
// none, and nothing else.
void ReadAsClient(std::string_view record)
{
    rpc::XdrReader reader(record);
    try {
        rpc::ReadSuccessReply(reader, 1);
    } catch (const rpc::Garbage &) {
    }
    rpc::portmap::ReadAnswer(record, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = std::size_t(data[0]) + 1;
    const std::string_view stream(reinterpret_cast<const char *>(data) + 1, size - 1);

    rpc::RecordAssembler assembler(Most);
    std::vector<std::string> records;
    bool followed = true;
    for (std::size_t at = 0; at < stream.size() && followed; at += piece)
        followed = assembler.Feed(stream.substr(at, piece), records);
    for (const std::string &record : records) {
        if (record.size() > Most)
            Broken("a record past the bound", record);
        Answer(record);
        ReadAsClient(record);
    }
    Answer(stream); // as a datagram
    ReadAsClient(stream);
    return 0;
}
