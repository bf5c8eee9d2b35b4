/*
 * Answers portmapper calls from a table the caller supplies, and builds and reads the messages for
 * registering with another portmapper. Answer() lets ServeCall() check the record and passes the
 * call to Reply(), which looks ports up with PortOf(). In the other direction WriteSet() and
 * WriteUnset() write a call, and ReadAnswer() reads its result, matched by the same xid.
 */
#include "Portmap.h"

namespace rpc::portmap {

namespace {

// The order of the reads is the wire order and must stay the same as in WriteMapping().
Mapping ReadMapping(XdrReader &reader)
{
    Mapping mapping;
    mapping.Program = reader.U32();
    mapping.Version = reader.U32();
    mapping.Protocol = reader.U32();
    mapping.Port = reader.U32();
    return mapping;
}

void WriteMapping(XdrWriter &out, const Mapping &mapping)
{
    out.U32(mapping.Program);
    out.U32(mapping.Version);
    out.U32(mapping.Protocol);
    out.U32(mapping.Port);
}

void WriteChange(XdrWriter &out, std::uint32_t procedure, std::uint32_t xid, const Mapping &mapping, std::uint32_t uid,
                 std::uint32_t gid)
{
    BeginCallAsUser(out, Call{xid, Program, Version, procedure}, uid, gid);
    WriteMapping(out, mapping);
}

// The procedure's reply, its arguments read from `arguments`; Garbage when
// they are not what it takes.
void Reply(const std::vector<Mapping> &table, const Call &call, XdrReader &arguments, XdrWriter &reply)
{
    switch (call.Procedure) {
    case Null:
        AcceptSuccess(reply, call.Xid);
        return;
    case Set:
    case Unset:
        // Read only so that malformed arguments are noticed; the table is constant, and every
        // change is refused with false.
        ReadMapping(arguments);
        AcceptSuccess(reply, call.Xid);
        reply.Bool(false);
        return;
    case GetPort: {
        const Mapping asked = ReadMapping(arguments);
        AcceptSuccess(reply, call.Xid);
        reply.U32(PortOf(table, asked.Program, asked.Version, asked.Protocol));
        return;
    }
    case Dump:
        // A list of XDR optional data: each entry after a true, a false
        // after the last.
        AcceptSuccess(reply, call.Xid);
        for (const Mapping &mapping : table) {
            reply.Bool(true);
            WriteMapping(reply, mapping);
        }
        reply.Bool(false);
        return;
    default:
        ProcedureUnavailable(reply, call.Xid);
        return;
    }
}

} // namespace

// An exact version wins; otherwise the first nonzero port of the same program and protocol is
// given. With version 1 at port 5000 and version 2 at 5001, asking for 2 gives 5001 and asking for
// 3 gives 5000. No match gives 0.
std::uint32_t PortOf(const std::vector<Mapping> &table, std::uint32_t program, std::uint32_t version,
                     std::uint32_t protocol)
{
    std::uint32_t port = 0;
    for (const Mapping &mapping : table) {
        if (mapping.Program != program || mapping.Protocol != protocol)
            continue;
        if (mapping.Version == version)
            return mapping.Port;
        if (port == 0)
            port = mapping.Port;
    }
    return port;
}

bool Answer(const std::vector<Mapping> &table, std::string_view record, XdrWriter &reply)
{
    return ServeCall(record, Program, Version, reply,
                     [&](const Call &call, XdrReader &arguments) { Reply(table, call, arguments, reply); });
}

void WriteSet(XdrWriter &out, std::uint32_t xid, const Mapping &mapping, std::uint32_t uid, std::uint32_t gid)
{
    WriteChange(out, Set, xid, mapping, uid, gid);
}

void WriteUnset(XdrWriter &out, std::uint32_t xid, const Mapping &mapping, std::uint32_t uid, std::uint32_t gid)
{
    WriteChange(out, Unset, xid, mapping, uid, gid);
}

// An answer of false means the change was refused, while nothing means that the record was no
// successful reply to this xid or was cut short.
std::optional<bool> ReadAnswer(std::string_view record, std::uint32_t xid)
{
    try {
        XdrReader reader(record);
        if (!ReadSuccessReply(reader, xid))
            return std::nullopt;
        return reader.Bool();
    } catch (const Garbage &) {
        return std::nullopt;
    }
}

} // namespace rpc::portmap
