// VXI-11's core and abort channels without their sockets: the links that
// clients create, each with its own session of the instrument, and every
// procedure on them, from a call's record to its reply's. The transport
// (Vxi11.h) owns the sockets and hands each connection's records here; a call
// that has to wait (a read for its reply, a lock held by another session, a
// write while the session waits in *OPC?) is answered later, when what it
// waits for comes, its time runs out or the abort channel ends it, and the
// connection's later calls are answered after it, in order.
#pragma once

#include "Protocol.h"
#include "Rpc.h"
#include "Transport.h"

#include "Asio.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace server::vxi11 {

// The interrupt channel to one client: calls sent, their replies ignored.
class InterruptChannel {
public:
    virtual ~InterruptChannel() = default;
    // Sends one call record (framed).
    virtual void Send(std::string record) = 0;
};

// A core-channel connection as the links see it.
class Client {
public:
    virtual ~Client() = default;

    // Sends a reply record (framed), in the order given.
    virtual void Send(std::string record) = 0;
    // The peer as the log names it (127.0.0.1:40000): its sessions' name.
    virtual const std::string &Name() const = 0;
    // Every call this connection sent has been answered: it may read more.
    virtual void Idle() = 0;
    // Closes the connection, logging why; Links::Close() follows later, not
    // from within this call.
    virtual void Close(const std::string &why) = 0;
    // Opens the interrupt channel to `port` of the peer's own address over
    // TCP; `done` gets the channel, or nothing when it cannot be opened.
    virtual void OpenInterrupt(std::uint16_t port,
                               std::function<void(std::unique_ptr<InterruptChannel>)> done) = 0;
};

class Links {
public:
    // `abortPort` is what create_link tells clients.
    Links(asio::io_context &io, Sessions &instrument, std::uint16_t abortPort);
    ~Links();
    Links(const Links &) = delete;
    Links &operator=(const Links &) = delete;

    // A connection has opened, or closed: its links and their sessions end
    // (a lock one held is freed), a call it waits in is dropped.
    void Open(Client &client);
    void Close(Client &client);

    // One record from the client's core channel. Its reply goes to
    // client.Send(), now or later.
    void Receive(Client &client, std::string record);
    // Whether a call of the client's is waiting, or queued behind one: the
    // connection reads no more meanwhile, and is told by Idle().
    bool Busy(const Client &client) const;

    // One record from an abort channel: its reply, or nothing for a record
    // that is no call.
    std::optional<std::string> ReceiveAbort(std::string_view record);

    // Ends every wait: the server is stopping.
    void Stop();

    std::size_t Count() const { return All.size(); }

private:
    struct Link;
    struct Connection;
    struct Waiting;

    void Pump(Connection &connection);
    void Answer(Connection &connection, const std::string &record);
    void Dispatch(Connection &connection, const rpc::Call &call, rpc::XdrReader &arguments, rpc::XdrWriter &out);
    Link *Find(Connection &connection, std::int32_t id);
    void Destroy(std::int32_t id);

    void CreateLink(Connection &connection, const rpc::Call &call, rpc::XdrReader &arguments, rpc::XdrWriter &out);
    void Write(Connection &connection, const rpc::Call &call, rpc::XdrReader &arguments, rpc::XdrWriter &out);
    void Read(Connection &connection, const rpc::Call &call, rpc::XdrReader &arguments, rpc::XdrWriter &out);
    void Lock(Connection &connection, const rpc::Call &call, rpc::XdrReader &arguments, rpc::XdrWriter &out);
    void CreateInterrupt(Connection &connection, const rpc::Call &call, rpc::XdrReader &arguments,
                         rpc::XdrWriter &out);

    // A call that waits: its reply comes from `finish`, given 0 when `ready`
    // says it may, `timeoutError` after `milliseconds`, or the abort's error.
    void Wait(Connection &connection, const rpc::Call &call, std::int32_t link, std::uint32_t milliseconds,
              std::int32_t timeoutError, std::function<bool()> ready, std::function<void(rpc::XdrWriter &, std::int32_t error)> finish);
    // A wait for the lock, which the link's session watches meanwhile:
    // granted (0), or error 11 after `milliseconds`.
    void WaitForLock(Connection &connection, const rpc::Call &call, std::int32_t waiting, Link &link,
                     std::uint32_t milliseconds, std::function<void(rpc::XdrWriter &, std::int32_t)> finish);
    void TryWaiting(Connection &connection);
    void EndWait(Connection &connection, std::int32_t error);

    // The session of the link has something new: a waiting message may go
    // on, a call may be answered, service may be requested.
    void Woken(Link &link);
    void RunMessages(Link &link, std::string_view data, bool end);
    void Keep(Link &link, std::string output);
    void RequestService(Link &link);

    asio::io_context &Io;
    Sessions &Instrument;
    const std::uint16_t AbortPort;
    std::map<const Client *, std::unique_ptr<Connection>> Clients;
    std::map<std::int32_t, std::unique_ptr<Link>> All;
    std::int32_t LastLink = 0;
    std::uint32_t LastXid = 0; // of the calls on interrupt channels
};

} // namespace server::vxi11
