#include "RawSocket.h"

#include "LineAssembler.h"
#include "Listening.h"
#include "Log.h"
#include "Outbox.h"
#include "System.h"

#include <array>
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
// sent in order, each in one write. It is its session's peer: woken when the
// acquisition that a message waits for has ended, it goes on with it.
class Connection final : public Peer, public std::enable_shared_from_this<Connection> {
public:
    Connection(RawSocket &owner, Sessions &instrument, tcp::socket socket, std::string address)
        : Address(std::move(address)), Owner(owner), Socket(std::move(socket)),
          Session(instrument.Open(Address, *this)), Replies(Socket, MostUnread, [this] { Close(); })
    {
    }

    void Begin() { ReadSome(); }
    void Close(const std::string &why = {});
    void Wake() override;

    const std::string Address;

private:
    void ReadSome();
    void Received(std::size_t bytes);
    void Send(std::string reply);

    RawSocket &Owner;
    tcp::socket Socket;
    std::unique_ptr<PeerSession> Session;
    scpi::LineAssembler Lines;
    Outbox Replies;
    std::array<char, 4096> Buffer{};
    bool Paused = false; // no reading while a message waits
    bool AcknowledgingAll = false; // every message as it arrives (AcknowledgeAtOnce)
    bool Closed = false;
};

void Connection::Close(const std::string &why)
{
    if (Closed)
        return;
    Closed = true;
    boost::system::error_code ignored;
    Socket.shutdown(tcp::socket::shutdown_both, ignored);
    Socket.close(ignored);
    Log("Connection from " + Address + " closed" + (why.empty() ? "." : ": " + why));
    Owner.Forget(this); // the session, and the lock it may hold, end with the last handler
}

void Connection::ReadSome()
{
    Socket.async_read_some(asio::buffer(Buffer), [self = shared_from_this()](const boost::system::error_code &error,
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
    if (Session->Waiting())
        Paused = true;
    else
        ReadSome();
}

// A waiting message goes on if its acquisition is over. The connection is
// kept meanwhile, as a reply it cannot send closes it.
void Connection::Wake()
{
    const std::shared_ptr<Connection> self = shared_from_this();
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
    if (!Replies.Send(std::move(reply), shared_from_this()))
        Close("its replies went unread (" + std::to_string(Replies.Waiting()) + " bytes waiting).");
}

RawSocket::RawSocket(asio::io_context &io, Sessions &instrument, const tcp::endpoint &endpoint, unsigned most)
    : Instrument(instrument), Acceptor(io), Retry(io), Most(most)
{
    Listen(Acceptor, endpoint);
}

RawSocket::~RawSocket() = default;

void RawSocket::Begin()
{
    Accept();
    const tcp::endpoint local = Local();
    Log("Listening on " + EndpointText(local) + '.');
    WarnIfOpen(local);
}

void RawSocket::Accept()
{
    AcceptEach(Acceptor, Retry, [this](tcp::socket socket, const std::string &peer) {
        if (Open.Size() >= Most) {
            Log("Connection from " + peer + " refused: " + std::to_string(Most) + " clients already.");
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        AcknowledgeEverySegment(socket);
        const auto connection = std::make_shared<Connection>(*this, Instrument, std::move(socket), peer);
        Open.Add(connection);
        Log("Connection from " + peer + " opened.");
        connection->Begin();
    });
}

void RawSocket::Stop()
{
    boost::system::error_code ignored;
    Acceptor.close(ignored);
    Retry.cancel();
    Open.CloseEvery([](Connection &connection) { connection.Close(); });
}

} // namespace server::raw
