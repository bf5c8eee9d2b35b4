// ONC RPC version 2 (RFC 5531) as VXI-11 and the portmapper use it, in
// standard C++ with no sockets: XDR (RFC 4506) reading with every length
// bounded, XDR writing, record marking over a stream, and the call and reply
// headers of both sides (a server's, and a client's for the portmapper and
// the interrupt channel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rpc {

// Bytes that are not what XDR says they are: a read past the end of the
// record, a length above its bound, a bool neither 0 nor 1. A server answers
// GARBAGE_ARGS for arguments that throw it.
struct Garbage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads XDR items from one record, in order. Views stay valid while the
// record's bytes do.
class XdrReader {
public:
    explicit XdrReader(std::string_view bytes) : Bytes(bytes) {}

    std::uint32_t U32();
    std::int32_t I32();
    bool Bool();
    // Variable-length opaque data of at most `most` bytes, its padding skipped.
    std::string_view Opaque(std::size_t most);
    // A string of at most `most` bytes (XDR strings are opaque data).
    std::string_view String(std::size_t most) { return Opaque(most); }
    // Fixed-length opaque data of `size` bytes, its padding skipped.
    std::string_view Fixed(std::size_t size);

    std::size_t Left() const { return Bytes.size() - Offset; }

private:
    std::string_view Bytes;
    std::size_t Offset = 0;
};

// Writes XDR items, after the room for a record mark when `framed`.
class XdrWriter {
public:
    // A framed writer keeps 4 bytes at the start for Record() to fill in.
    explicit XdrWriter(bool framed = false);

    void U32(std::uint32_t value);
    void I32(std::int32_t value) { U32(std::uint32_t(value)); }
    void Bool(bool value) { U32(value ? 1 : 0); }
    void Opaque(std::string_view bytes); // its length, its bytes, padding
    void String(std::string_view text) { Opaque(text); }

    // What has been written (with the room for the mark, when framed).
    const std::string &Bytes() const { return Out; }
    // Whether nothing has been written yet (the room for the mark aside).
    bool Empty() const { return Out.size() == (Framed ? 4U : 0U); }
    // Forgets what has been written (the room for the mark stays).
    void Clear() { Out.resize(Framed ? 4U : 0U); }
    // The record so far as one last fragment with its mark, for a stream;
    // the writer is empty again (and framed) afterwards.
    std::string Record();
    // What has been written, without a mark, for a datagram; the writer is
    // empty again afterwards.
    std::string Datagram();

private:
    std::string Out;
    bool Framed;
};

// Cuts a stream into records (RFC 5531 section 11): fragments, each after a
// 4-byte mark whose top bit flags the record's last fragment and whose other
// 31 bits give the fragment's length.
class RecordAssembler {
public:
    // A record may hold at most `most` bytes, all its fragments together.
    explicit RecordAssembler(std::size_t most) : Most(most) {}

    // Takes the bytes as they came and appends the records they complete to
    // `records`. False once a record would grow past the bound: the stream
    // can no longer be followed, and the peer is to be dropped.
    bool Feed(std::string_view bytes, std::vector<std::string> &records);

    // Bytes of a record still to come, fragments and marks included.
    std::size_t Buffered() const;

private:
    std::size_t Most;
    std::string Partial;      // the record's fragments so far
    std::size_t MarkBytes = 0; // the marks of the record so far
    std::string Mark;         // a mark's bytes so far (fewer than 4)
    std::uint32_t Remaining = 0; // bytes of the current fragment still to come
    bool InFragment = false;
    bool LastFragment = false;
    bool Broken = false;
};

constexpr std::uint32_t RpcVersion = 2;

// A call's header, the reader left at its arguments.
struct Call {
    std::uint32_t Xid = 0;
    std::uint32_t Program = 0;
    std::uint32_t Version = 0;
    std::uint32_t Procedure = 0;
};

// What a record holds, as a server reads it.
struct Incoming {
    enum class Kind {
        Call,         // a call of RPC version 2: Header holds it
        WrongVersion, // a call of another RPC version: answer RpcMismatch
        NotCall,      // a reply, or bytes that are no message: dropped
    };
    Kind What = Kind::NotCall;
    Call Header;
};

// Reads a call's header: xid, CALL, RPC version, program, version, procedure
// and its credentials and verifier (any flavour, their bodies at most 400
// bytes each, as RFC 5531 bounds them; skipped). A record too short for its
// header, or whose credentials or verifier break their bound, is NotCall:
// ReadCall never throws.
Incoming ReadCall(XdrReader &reader);

// A server's replies (the verifier AUTH_NONE). The results of a successful
// call follow in the writer.
void AcceptSuccess(XdrWriter &out, std::uint32_t xid);
void ProgramUnavailable(XdrWriter &out, std::uint32_t xid);
void ProgramMismatch(XdrWriter &out, std::uint32_t xid, std::uint32_t low, std::uint32_t high);
void ProcedureUnavailable(XdrWriter &out, std::uint32_t xid);
void GarbageArguments(XdrWriter &out, std::uint32_t xid);
void SystemError(XdrWriter &out, std::uint32_t xid);
// MSG_DENIED with RPC_MISMATCH: only version 2 is spoken.
void RpcMismatch(XdrWriter &out, std::uint32_t xid);

// Serves one record as a server of one version of one program does: nothing
// for what is no call (false), RPC_MISMATCH, PROG_UNAVAIL or PROG_MISMATCH for
// a call that is not for it, else `serve(call, arguments)`, which writes the
// reply, or GARBAGE_ARGS when its arguments throw Garbage (what it wrote of
// its reply by then dropped).
template <class Serve>
bool ServeCall(std::string_view record, std::uint32_t program, std::uint32_t version, XdrWriter &out, Serve serve)
{
    XdrReader arguments(record);
    const Incoming incoming = ReadCall(arguments);
    const Call &call = incoming.Header;
    if (incoming.What == Incoming::Kind::NotCall)
        return false;
    if (incoming.What == Incoming::Kind::WrongVersion) {
        RpcMismatch(out, call.Xid);
    } else if (call.Program != program) {
        ProgramUnavailable(out, call.Xid);
    } else if (call.Version != version) {
        ProgramMismatch(out, call.Xid, version, version);
    } else {
        try {
            serve(call, arguments);
        } catch (const Garbage &) {
            out.Clear();
            GarbageArguments(out, call.Xid);
        }
    }
    return true;
}

// A client's call, with AUTH_NONE, or with AUTH_SYS for `uid` and `gid`
// (a system portmapper takes a registration from its local owner only);
// the arguments follow in the writer.
void BeginCall(XdrWriter &out, const Call &call);
void BeginCallAsUser(XdrWriter &out, const Call &call, std::uint32_t uid, std::uint32_t gid);

// Reads a reply's header: true, the reader left at the results, when it is
// the reply to `xid`, accepted, with SUCCESS. False for any other reply;
// Garbage for bytes that are no reply.
bool ReadSuccessReply(XdrReader &reader, std::uint32_t xid);

} // namespace rpc
