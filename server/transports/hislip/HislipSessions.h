// HiSLIP's sessions without their sockets: each client's sync and async
// channels paired by the session id that InitializeResponse gives, one
// session of the instrument for each pair, and every message on either
// channel answered. The transport (HislipTransport.h) owns the sockets, cuts
// their bytes into messages (Hislip.h) and hands each one here; a lock
// request that has to wait is answered later, when the lock is freed or its
// time runs out, and a message that comes while the session waits in *OPC?
// is kept and run after it, in order.
#pragma once

#include "Hislip.h"
#include "Transport.h"

#include "Asio.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace server::hislip {

// The largest payload the server takes in one message, as it announces in
// AsyncMaximumMessageSizeResponse; a longer one loses the connection.
constexpr std::uint64_t MostPayload = 1024 * 1024;

// The only sub-address served: TCPIP::host::hislip0::INSTR.
constexpr const char *SubAddress = "hislip0";

// How long a sync channel may wait for its session's async channel, and a
// new connection for its Initialize or AsyncInitialize: then it is closed,
// with FatalError.
constexpr std::chrono::milliseconds Pairing{5000};

// The id of a client's first message after Initialize and after a device
// clear; each message's id is the one before it plus 2.
constexpr std::uint32_t FirstMessageId = 0xFFFFFF00;

// The server's two-letter vendor id, in InitializeResponse's parameter.
constexpr std::uint16_t VendorId = std::uint16_t('O' << 8 | 'T');

// One TCP connection as the sessions see it, sync or async channel or not
// yet either.
class Channel {
public:
    virtual ~Channel() = default;

    // Sends the bytes of one or more whole messages, in the order given.
    virtual void Send(std::string bytes) = 0;
    // The peer as the log names it (127.0.0.1:40000): its session's name.
    virtual const std::string &Name() const = 0;
    // No message waits any more: the channel may read more.
    virtual void Idle() = 0;
    // Closes the connection, logging why; HislipSessions::Close() follows
    // later, not from within this call.
    virtual void Close(const std::string &why) = 0;
};

class HislipSessions {
public:
    HislipSessions(asio::io_context &io, Sessions &instrument);
    ~HislipSessions();
    HislipSessions(const HislipSessions &) = delete;
    HislipSessions &operator=(const HislipSessions &) = delete;

    // A connection has opened, or closed: its session ends with either of
    // its channels (a lock it held is freed) and the other channel closes.
    void Open(Channel &channel);
    void Close(Channel &channel);

    // One whole message from the channel; its answer goes to
    // channel.Send(), now or later, or to the session's other channel.
    void Receive(Channel &channel, ::hislip::Message message);
    // The stream could not be read as HiSLIP: sends FatalError with the
    // fault's code and closes the channel.
    void Lost(Channel &channel, const ::hislip::Fault &fault);
    // Whether messages of the channel wait behind one in *OPC?: the
    // connection reads no more meanwhile, and is told by Idle().
    bool Busy(const Channel &channel) const;

    // Ends every wait: the server is stopping.
    void Stop();

    std::size_t Count() const { return All.size(); }

private:
    struct Session;
    struct Connection;

    void Unpaired(Connection &connection, const ::hislip::Message &message);
    void Synchronous(Connection &connection, ::hislip::Message message);
    void Asynchronous(Connection &connection, const ::hislip::Message &message);
    // A message of no use on that channel ("sync", "async").
    void Unexpected(Connection &connection, const ::hislip::Message &message, const char *channel);
    void Initialize(Connection &connection, const ::hislip::Message &message);
    void AsyncInitialize(Connection &connection, const ::hislip::Message &message);
    void Lock(Session &session, const ::hislip::Message &message);
    bool Grant(Session &session);
    void EndLockWait(Session &session, ::hislip::LockResult result);
    void Release(Session &session);
    void ReleaseIfDue(Session &session);
    // Service requested: AsyncServiceRequest as the status byte's RQS rises.
    void Serve(Session &session);
    void Interrupt(Session &session, std::uint32_t messageId);

    // Runs the sync channel's kept messages in order until one has to wait.
    void Pump(Session &session);
    void Data(Session &session, const ::hislip::Message &message);
    void Reply(Session &session, std::string output);
    void Woken(Session &session);

    void Fatal(Connection &connection, ::hislip::FatalCode code, const std::string &why);
    void Error(Connection &connection, ::hislip::ErrorCode code, const std::string &why);
    void End(Session &session);

    asio::io_context &Io;
    Sessions &Instrument;
    std::map<const Channel *, std::unique_ptr<Connection>> Channels;
    std::uint64_t Opened = 0; // connections so far: each one's serial
    std::map<std::uint16_t, std::unique_ptr<Session>> All;
    std::uint16_t LastId = 0;
};

} // namespace server::hislip
