#include "RawSocket.h"

#include "LineAssembler.h"
#include "Log.h"
#include "System.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#ifdef _WIN32
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace server::raw {

using asio::ip::tcp;

namespace {

// How much of a connection's replies may wait unread, beyond the one being
// sent: past it the client is taken to have stopped reading.
constexpr std::size_t MostUnread = 16 * 1024 * 1024;

#ifdef _WIN32
// SO_EXCLUSIVEADDRUSE: no other socket may bind the port while this one holds
// it. Windows' SO_REUSEADDR, unlike POSIX's, would let another program bind the
// very port being served and take its connections.
struct ExclusiveAddressUse {
    int Value = 1;
    template <class Protocol> int level(const Protocol &) const { return SOL_SOCKET; }
    template <class Protocol> int name(const Protocol &) const { return SO_EXCLUSIVEADDRUSE; }
    template <class Protocol> const int *data(const Protocol &) const { return &Value; }
    template <class Protocol> std::size_t size(const Protocol &) const { return sizeof Value; }
};
#endif

// Acknowledgements sent at once rather than after the delayed
// acknowledgement's wait (40 ms on Linux, up to 200 ms on Windows). A client
// that keeps Nagle's algorithm on, as pyvisa-py does, holds a message back
// while its previous one is unacknowledged, so a command that has no reply
// (DIG:DATA #H00FF) followed by a query would wait that long.
//
// On Linux, after a read, once the connection has sent a message without a
// reply: TCP_QUICKACK sends an acknowledgement that is due and acknowledges
// what arrives next as it arrives. The system leaves quick-ack mode again by
// itself, so it is set after every read.
void AcknowledgeAtOnce([[maybe_unused]] tcp::socket &socket)
{
#ifndef _WIN32
    const int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
}

// On Windows, once for each connection: SIO_TCP_SET_ACK_FREQUENCY at 1
// acknowledges every segment as it arrives, on the versions that offer it
// (Windows 10's). Where the system refuses it the delayed acknowledgement
// stays: Wine refuses it (WSAEOPNOTSUPP), its Windows programs' sockets being
// Linux sockets held by its server, out of their reach.
void AcknowledgeEverySegment([[maybe_unused]] tcp::socket &socket)
{
#ifdef _WIN32
    TCP_ACK_FREQUENCY_PARAMETERS every{1};
    DWORD returned = 0;
    ::WSAIoctl(socket.native_handle(), SIO_TCP_SET_ACK_FREQUENCY, &every, sizeof every, nullptr, 0, &returned,
               nullptr, nullptr);
#endif
}

} // namespace

// One client: its bytes cut into messages, each run by its own session, its replies
// sent in order, each in one write.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(RawSocket &owner, Sessions &instrument, tcp::socket socket, std::string peer)
        : Peer(std::move(peer)), Owner(owner), Instrument(instrument), Socket(std::move(socket)),
          Session(instrument.Open(Peer))
    {
    }

    void Begin() { ReadSome(); }
    void Close(const std::string &why = {});
    // Whether a message of this connection waits for the acquisition.
    bool Waiting() const { return !Closed && Session->Waiting(); }
    // An acquisition has ended or been stopped: a waiting message goes on.
    void Resume();

    const std::string Peer;

private:
    void ReadSome();
    void Received(std::size_t bytes);
    void Send(std::string reply);
    void WriteNext();

    RawSocket &Owner;
    Sessions &Instrument;
    tcp::socket Socket;
    std::unique_ptr<PeerSession> Session;
    scpi::LineAssembler Lines;
    std::array<char, 4096> Buffer{};
    std::deque<std::string> Outbox;
    std::size_t Unread = 0; // bytes in Outbox
    bool Writing = false;
    bool Paused = false; // no reading while a message waits
    bool AcknowledgingAll = false; // every message as it arrives (AcknowledgeAtOnce)
    bool Closed = false;
};

void Connection::Close(const std::string &why)
{
    if (Closed)
        return;
    Closed = true;
    asio::error_code ignored;
    Socket.shutdown(tcp::socket::shutdown_both, ignored);
    Socket.close(ignored);
    Log("Connection from " + Peer + " closed" + (why.empty() ? "." : ": " + why));
    Owner.Forget(this); // the session, and the lock it may hold, end with the last handler
}

void Connection::ReadSome()
{
    Socket.async_read_some(asio::buffer(Buffer), [self = shared_from_this()](const asio::error_code &error,
                                                                           std::size_t bytes) {
        if (self->Closed)
            return;
        if (error) {
            self->Close();
            return;
        }
        self->Received(bytes);
    });
}

void Connection::Received(std::size_t bytes)
{
    bool replied = false;
    for (const scpi::LineAssembler::Event &event : Lines.Feed(std::string_view(Buffer.data(), bytes))) {
        // Once a stop is requested nothing more runs, and a reply cut short by
        // it (an interrupted *TST?) is not sent: the server is closing.
        if (os::StopRequested())
            return;
        std::string reply;
        if (event.Overrun)
            Session->InputOverrun();
        else
            reply = Session->Execute(event.Line);
        if (os::StopRequested())
            return;
        replied = replied || !reply.empty();
        Send(std::move(reply));
        if (Closed)
            return;
    }
    // A client that only queries has each message acknowledged by its reply,
    // written at once. One that has sent a message without a reply has it
    // acknowledged now, and from then on every message as it arrives: a bare
    // acknowledgement before every reply would cost a client that never needs
    // one a few microseconds a query on loopback.
    AcknowledgingAll = AcknowledgingAll || !replied;
    if (AcknowledgingAll)
        AcknowledgeAtOnce(Socket);
    // An ABORt or *RST here may end another connection's wait.
    Instrument.Ran();
    if (Closed)
        return;
    if (Session->Waiting())
        Paused = true;
    else
        ReadSome();
}

void Connection::Resume()
{
    if (Closed || !Session->Waiting())
        return;
    Send(Session->Continue());
    if (!Closed && Paused && !Session->Waiting()) {
        Paused = false;
        ReadSome();
    }
}

void Connection::Send(std::string reply)
{
    if (reply.empty() || Closed)
        return;
    if (Unread > 0 && Unread + reply.size() > MostUnread) {
        Close("its replies went unread (" + std::to_string(Unread) + " bytes waiting).");
        return;
    }
    Unread += reply.size();
    Outbox.push_back(std::move(reply));
    if (!Writing)
        WriteNext();
}

void Connection::WriteNext()
{
    Writing = true;
    asio::async_write(Socket, asio::buffer(Outbox.front()),
                      [self = shared_from_this()](const asio::error_code &error, std::size_t) {
                          self->Writing = false;
                          if (self->Closed)
                              return;
                          if (error) {
                              self->Close();
                              return;
                          }
                          self->Unread -= self->Outbox.front().size();
                          self->Outbox.pop_front();
                          if (!self->Outbox.empty())
                              self->WriteNext();
                      });
}

RawSocket::RawSocket(asio::io_context &io, Sessions &instrument, const tcp::endpoint &endpoint, unsigned most)
    : Instrument(instrument), Acceptor(io), Retry(io), Most(most)
{
    Acceptor.open(endpoint.protocol());
#ifdef _WIN32
    Acceptor.set_option(ExclusiveAddressUse{});
#else
    // A restarted server binds its port again at once, while connections
    // of the one before wait out TIME_WAIT; a port in use stays refused.
    Acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
    if (endpoint.address().is_v6())
        Acceptor.set_option(asio::ip::v6_only(false)); // [::] takes IPv4 clients too
    Acceptor.bind(endpoint);
    Acceptor.listen();
}

RawSocket::~RawSocket() = default;

void RawSocket::Begin()
{
    Accept();
    const tcp::endpoint local = Local();
    Log("Listening on " + EndpointText(local) + '.');
    if (BeyondThisMachine(local.address()))
        Log("Warning: open to other machines, with no password and no encryption: anyone who reaches port "
            + std::to_string(local.port()) + " can drive the outputs.");
}

void RawSocket::Accept()
{
    Acceptor.async_accept([this](const asio::error_code &error, tcp::socket socket) {
        if (error == asio::error::operation_aborted)
            return;
        if (error) {
            // Out of descriptors, say: try again shortly rather than spin.
            Retry.expires_after(std::chrono::milliseconds(50));
            Retry.async_wait([this](const asio::error_code &cancelled) {
                if (!cancelled)
                    Accept();
            });
            return;
        }
        asio::error_code ignored;
        const tcp::endpoint remote = socket.remote_endpoint(ignored);
        const std::string peer = EndpointText(remote);
        if (Open.size() >= Most) {
            Log("Connection from " + peer + " refused: " + std::to_string(Most) + " clients already.");
            socket.close(ignored);
        } else {
            socket.set_option(tcp::no_delay(true), ignored);
            socket.set_option(asio::socket_base::keep_alive(true), ignored);
            AcknowledgeEverySegment(socket);
            const auto connection = std::make_shared<Connection>(*this, Instrument, std::move(socket), peer);
            Open.insert(connection);
            Log("Connection from " + peer + " opened.");
            connection->Begin();
        }
        Accept();
    });
}

// Every waiting connection whose acquisition is over goes on. The set is
// copied, since one that goes on may close; not when none waits, which is
// what follows nearly every message.
void RawSocket::ResumeWaiting()
{
    if (std::none_of(Open.begin(), Open.end(), [](const auto &connection) { return connection->Waiting(); }))
        return;
    const std::set<std::shared_ptr<Connection>> open = Open;
    for (const auto &connection : open)
        connection->Resume();
}

void RawSocket::Forget(Connection *connection)
{
    for (auto it = Open.begin(); it != Open.end(); ++it)
        if (it->get() == connection) {
            Open.erase(it);
            return;
        }
}

void RawSocket::Stop()
{
    asio::error_code ignored;
    Acceptor.close(ignored);
    Retry.cancel();
    const std::set<std::shared_ptr<Connection>> open = Open;
    for (const auto &connection : open)
        connection->Close();
}

} // namespace server::raw
