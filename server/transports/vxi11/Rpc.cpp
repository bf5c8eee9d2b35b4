#include "Rpc.h"

#include <algorithm>

namespace rpc {

namespace {

enum : std::uint32_t {
    MessageCall = 0,
    MessageReply = 1,

    ReplyAccepted = 0,
    ReplyDenied = 1,

    AcceptedSuccess = 0,
    AcceptedProgramUnavailable = 1,
    AcceptedProgramMismatch = 2,
    AcceptedProcedureUnavailable = 3,
    AcceptedGarbageArguments = 4,
    AcceptedSystemError = 5,

    DeniedRpcMismatch = 0,
    DeniedAuthError = 1,

    AuthNone = 0,
    AuthSys = 1,
};

// The most an authentication body may hold.
constexpr std::size_t MostAuthentication = 400;

// The top bit of a record mark: this fragment is the record's last.
constexpr std::uint32_t LastFragmentBit = 0x80000000u;

// Bytes of padding after `size` bytes, up to a multiple of four.
std::size_t Padding(std::size_t size)
{
    return (4 - size % 4) % 4;
}

std::string BigEndian(std::uint32_t value)
{
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

std::uint32_t FromBigEndian(std::string_view bytes)
{
    return std::uint32_t(std::uint8_t(bytes[0])) << 24 | std::uint32_t(std::uint8_t(bytes[1])) << 16 |
           std::uint32_t(std::uint8_t(bytes[2])) << 8 | std::uint32_t(std::uint8_t(bytes[3]));
}

void ReplyHeader(XdrWriter &out, std::uint32_t xid, std::uint32_t status)
{
    out.U32(xid);
    out.U32(MessageReply);
    out.U32(status);
}

// An accepted reply with the verifier AUTH_NONE and its status.
void Accepted(XdrWriter &out, std::uint32_t xid, std::uint32_t status)
{
    ReplyHeader(out, xid, ReplyAccepted);
    out.U32(AuthNone);
    out.Opaque({});
    out.U32(status);
}

void CallHeader(XdrWriter &out, const Call &call)
{
    out.U32(call.Xid);
    out.U32(MessageCall);
    out.U32(RpcVersion);
    out.U32(call.Program);
    out.U32(call.Version);
    out.U32(call.Procedure);
}

// Skips an authentication (credentials or verifier) of any flavour.
void SkipAuthentication(XdrReader &reader)
{
    reader.U32();
    reader.Opaque(MostAuthentication);
}

} // namespace

// --- reading --------------------------------------------------------------

std::uint32_t XdrReader::U32()
{
    if (Left() < 4)
        throw Garbage("an integer past the end of the record");
    const std::uint32_t value = FromBigEndian(Bytes.substr(Offset, 4));
    Offset += 4;
    return value;
}

std::int32_t XdrReader::I32()
{
    return std::int32_t(U32());
}

bool XdrReader::Bool()
{
    const std::uint32_t value = U32();
    if (value > 1)
        throw Garbage("a boolean neither 0 nor 1");
    return value == 1;
}

std::string_view XdrReader::Opaque(std::size_t most)
{
    const std::uint32_t size = U32();
    if (size > most)
        throw Garbage("a length of " + std::to_string(size) + " bytes, above the " + std::to_string(most) +
                      " allowed");
    return Fixed(size);
}

std::string_view XdrReader::Fixed(std::size_t size)
{
    if (size > Left() || Padding(size) > Left() - size)
        throw Garbage("data of " + std::to_string(size) + " bytes past the end of the record");
    const std::string_view data = Bytes.substr(Offset, size);
    Offset += size + Padding(size);
    return data;
}

// --- writing --------------------------------------------------------------

XdrWriter::XdrWriter(bool framed) : Out(framed ? 4 : 0, '\0'), Framed(framed)
{
}

void XdrWriter::U32(std::uint32_t value)
{
    Out += BigEndian(value);
}

void XdrWriter::Opaque(std::string_view bytes)
{
    U32(std::uint32_t(bytes.size()));
    Out.append(bytes);
    Out.append(Padding(bytes.size()), '\0');
}

std::string XdrWriter::Record()
{
    std::string record;
    if (Framed) {
        record = std::move(Out);
        record.replace(0, 4, BigEndian(LastFragmentBit | std::uint32_t(record.size() - 4)));
    } else {
        record = BigEndian(LastFragmentBit | std::uint32_t(Out.size())) + Out;
    }
    Out.assign(4, '\0');
    Framed = true;
    return record;
}

std::string XdrWriter::Datagram()
{
    std::string datagram = Framed ? Out.substr(4) : std::move(Out);
    Out.assign(Framed ? 4 : 0, '\0');
    return datagram;
}

// --- record marking -------------------------------------------------------

bool RecordAssembler::Feed(std::string_view bytes, std::vector<std::string> &records)
{
    while (!Broken && !bytes.empty()) {
        if (!InFragment) {
            const std::size_t take = std::min(4 - Mark.size(), bytes.size());
            Mark.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (Mark.size() < 4)
                break;
            const std::uint32_t mark = FromBigEndian(Mark);
            Mark.clear();
            MarkBytes += 4;
            Remaining = mark & ~LastFragmentBit;
            LastFragment = (mark & LastFragmentBit) != 0;
            if (Remaining > Most - Partial.size()) {
                Broken = true;
                break;
            }
            InFragment = true;
        }
        const std::size_t take = std::min<std::size_t>(Remaining, bytes.size());
        Partial.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        Remaining -= std::uint32_t(take);
        if (Remaining > 0)
            break;
        InFragment = false;
        if (LastFragment) {
            records.push_back(std::move(Partial));
            Partial.clear();
            MarkBytes = 0;
        }
    }
    return !Broken;
}

std::size_t RecordAssembler::Buffered() const
{
    return MarkBytes + Partial.size() + Mark.size();
}

// --- a server's side ------------------------------------------------------

Incoming ReadCall(XdrReader &reader)
{
    Incoming incoming;
    try {
        incoming.Header.Xid = reader.U32();
        if (reader.U32() != MessageCall)
            return incoming;
        if (reader.U32() != RpcVersion) {
            incoming.What = Incoming::Kind::WrongVersion;
            return incoming;
        }
        incoming.Header.Program = reader.U32();
        incoming.Header.Version = reader.U32();
        incoming.Header.Procedure = reader.U32();
        SkipAuthentication(reader); // credentials
        SkipAuthentication(reader); // verifier
    } catch (const Garbage &) {
        return Incoming{};
    }
    incoming.What = Incoming::Kind::Call;
    return incoming;
}

void AcceptSuccess(XdrWriter &out, std::uint32_t xid)
{
    Accepted(out, xid, AcceptedSuccess);
}

void ProgramUnavailable(XdrWriter &out, std::uint32_t xid)
{
    Accepted(out, xid, AcceptedProgramUnavailable);
}

void ProgramMismatch(XdrWriter &out, std::uint32_t xid, std::uint32_t low, std::uint32_t high)
{
    Accepted(out, xid, AcceptedProgramMismatch);
    out.U32(low);
    out.U32(high);
}

void ProcedureUnavailable(XdrWriter &out, std::uint32_t xid)
{
    Accepted(out, xid, AcceptedProcedureUnavailable);
}

void GarbageArguments(XdrWriter &out, std::uint32_t xid)
{
    Accepted(out, xid, AcceptedGarbageArguments);
}

void SystemError(XdrWriter &out, std::uint32_t xid)
{
    Accepted(out, xid, AcceptedSystemError);
}

void RpcMismatch(XdrWriter &out, std::uint32_t xid)
{
    ReplyHeader(out, xid, ReplyDenied);
    out.U32(DeniedRpcMismatch);
    out.U32(RpcVersion);
    out.U32(RpcVersion);
}

// --- a client's side ------------------------------------------------------

void BeginCall(XdrWriter &out, const Call &call)
{
    CallHeader(out, call);
    out.U32(AuthNone);
    out.Opaque({});
    out.U32(AuthNone);
    out.Opaque({});
}

void BeginCallAsUser(XdrWriter &out, const Call &call, std::uint32_t uid, std::uint32_t gid)
{
    CallHeader(out, call);
    // authsys_parms: stamp, machine name, uid, gid, no further groups.
    XdrWriter body;
    body.U32(0);
    body.String("localhost");
    body.U32(uid);
    body.U32(gid);
    body.U32(0);
    out.U32(AuthSys);
    out.Opaque(body.Bytes());
    out.U32(AuthNone);
    out.Opaque({});
}

bool ReadSuccessReply(XdrReader &reader, std::uint32_t xid)
{
    const std::uint32_t replyXid = reader.U32();
    if (reader.U32() != MessageReply)
        throw Garbage("no reply");
    const std::uint32_t status = reader.U32();
    if (status == ReplyDenied) {
        const std::uint32_t why = reader.U32();
        if (why == DeniedRpcMismatch) {
            reader.U32(); // the lowest version spoken
            reader.U32(); // the highest
        } else if (why == DeniedAuthError) {
            reader.U32(); // why the credentials were refused
        } else {
            throw Garbage("a reply denied for an unknown reason");
        }
        return false;
    }
    if (status != ReplyAccepted)
        throw Garbage("a reply neither accepted nor denied");
    SkipAuthentication(reader); // the verifier
    const std::uint32_t accepted = reader.U32();
    if (accepted > AcceptedSystemError)
        throw Garbage("an accepted reply of an unknown status");
    if (accepted == AcceptedProgramMismatch) {
        reader.U32();
        reader.U32();
    }
    return replyXid == xid && accepted == AcceptedSuccess;
}

} // namespace rpc
