// The portmapper (program 100000, version 2, RFC 1833), with no sockets:
// the answer to one call record from a table of mappings, and the calls and
// answers of a client registering a mapping with another portmapper.
#pragma once

#include "Rpc.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rpc::portmap {

constexpr std::uint32_t Program = 100000;
constexpr std::uint32_t Version = 2;
constexpr std::uint16_t Port = 111;

// The protocols of a mapping, as IP numbers them.
constexpr std::uint32_t Tcp = 6;
constexpr std::uint32_t Udp = 17;

enum Procedure : std::uint32_t {
    Null = 0,
    Set = 1,
    Unset = 2,
    GetPort = 3,
    Dump = 4,
    CallIt = 5,
};

// A program's version served on a port over a protocol.
struct Mapping {
    std::uint32_t Program = 0;
    std::uint32_t Version = 0;
    std::uint32_t Protocol = 0; // Tcp or Udp
    std::uint32_t Port = 0;
    bool operator==(const Mapping &) const = default;
};

// The port of the program on the protocol: the version asked for when the
// table has it, else any version of the program (whose server then tells
// the client the versions it has, as portmappers have always done); 0 when
// the table has neither.
std::uint32_t PortOf(const std::vector<Mapping> &table, std::uint32_t program, std::uint32_t version,
                     std::uint32_t protocol);

// Answers one record as the portmapper of `table`: writes the reply into
// `reply` and gives true, or false when the record is no call and gets no
// reply. NULL answers nothing, GETPORT the port (PortOf), DUMP the table;
// SET and UNSET are refused (false), since only the table's own mappings
// are served; CALLIT and other procedures PROC_UNAVAIL; other versions
// PROG_MISMATCH 2 to 2; other programs PROG_UNAVAIL; arguments that are not
// what the procedure takes GARBAGE_ARGS; another RPC version RPC_MISMATCH.
bool Answer(const std::vector<Mapping> &table, std::string_view record, XdrWriter &reply);

// A client's SET or UNSET call of `mapping` to another portmapper, with
// AUTH_SYS for `uid` and `gid`, written into `out` (as a record or a
// datagram, as the writer gives it).
void WriteSet(XdrWriter &out, std::uint32_t xid, const Mapping &mapping, std::uint32_t uid, std::uint32_t gid);
void WriteUnset(XdrWriter &out, std::uint32_t xid, const Mapping &mapping, std::uint32_t uid, std::uint32_t gid);

// The other portmapper's answer to the call `xid` (a SET, an UNSET): true
// or false as it answered, none when the record is no successful reply to
// that call (another xid, an error, garbage).
std::optional<bool> ReadAnswer(std::string_view record, std::uint32_t xid);

} // namespace rpc::portmap
