#include "HislipTransport.h"

#include "Listening.h"
#include "Log.h"
#include "Outbox.h"

#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace server::hislip {

using asio::ip::tcp;

// How long a closing connection may take to send what it still has queued (a
// FatalError, say) to a peer that reads slowly or not at all: then it is
// closed however much waits.
constexpr std::chrono::seconds Linger{2};

// One connection, sync or async channel: its bytes cut into messages, each
// handed to the sessions, the answers sent in order.
class HislipStream : public std::enable_shared_from_this<HislipStream>, public Channel {
public:
    HislipStream(HislipTransport &owner, HislipSessions &sessions, tcp::socket socket, std::string peer)
        : Peer(std::move(peer)), Owner(owner), Paired(sessions), Socket(std::move(socket)),
          Replies(Socket, MostUnread,
                  [this] {
                      Close({});
                      Discard();
                  }),
          Messages(MostPayload), Lingering(Socket.get_executor())
    {
    }

    void Begin()
    {
        Paired.Open(*this);
        ReadSome();
    }

    void Send(std::string bytes) override;
    const std::string &Name() const override { return Peer; }
    void Idle() override
    {
        if (Paused && !Closed) {
            Paused = false;
            ReadSome();
        }
    }
    // Ends the session's use of the connection; what was queued still goes,
    // for Linger at most, and then the socket closes.
    void Close(const std::string &why) override;
    // Closes at once, whatever waits to be sent: the server is stopping.
    void Shut()
    {
        Close({});
        Discard();
    }

    const std::string Peer;

private:
    // Closes the socket, dropping whatever waits to be sent; the transport
    // counts the connection no more.
    void Discard();
    void ReadSome();
    void Received(std::size_t bytes);

    HislipTransport &Owner;
    HislipSessions &Paired;
    tcp::socket Socket;
    Outbox Replies;
    ::hislip::MessageAssembler Messages;
    std::vector<::hislip::Message> Complete;
    asio::steady_timer Lingering; // from Close until what was queued has gone
    std::array<char, 16 * 1024> Buffer{};
    bool Paused = false; // no reading while messages wait behind one in *OPC?
    bool Closed = false;
};

void HislipStream::Close(const std::string &why)
{
    if (Closed)
        return;
    const auto self = shared_from_this();
    Closed = true;
    boost::system::error_code ignored;
    Socket.shutdown(tcp::socket::shutdown_receive, ignored);
    Log("HiSLIP connection from " + Peer + " closed" + (why.empty() ? "." : ": " + why));
    // The session goes later, not from within a call of its own.
    asio::post(Socket.get_executor(), [self] { self->Paired.Close(*self); });
    // A peer that reads nothing keeps no socket and no replies past Linger.
    Lingering.expires_after(Linger);
    Lingering.async_wait([self](const boost::system::error_code &cancelled) {
        if (!cancelled)
            self->Discard();
    });
    Replies.WhenDrained([this] {
        boost::system::error_code unused;
        Socket.shutdown(tcp::socket::shutdown_both, unused);
        Discard();
    });
}

void HislipStream::Discard()
{
    Lingering.cancel();
    boost::system::error_code ignored;
    // A write that the peer holds up is cancelled first: Wine's closesocket
    // leaves it pending, and the loop with it.
    Socket.cancel(ignored);
    Socket.close(ignored);
    // Forgetting itself may let go of the last reference but the caller's.
    const auto self = shared_from_this();
    Owner.Forget(this);
}

void HislipStream::ReadSome()
{
    Socket.async_read_some(asio::buffer(Buffer), [self = shared_from_this()](const boost::system::error_code &error,
                                                                           std::size_t bytes) {
        if (self->Closed)
            return;
        if (error) {
            self->Close({});
            return;
        }
        self->Received(bytes);
    });
}

void HislipStream::Received(std::size_t bytes)
{
    Complete.clear();
    const bool kept = Messages.Feed(std::string_view(Buffer.data(), bytes), Complete);
    for (::hislip::Message &message : Complete) {
        Paired.Receive(*this, std::move(message));
        if (Closed)
            return;
    }
    if (!kept) {
        Paired.Lost(*this, *Messages.Failure());
        return;
    }
    if (Paired.Busy(*this))
        Paused = true;
    else
        ReadSome();
}

void HislipStream::Send(std::string bytes)
{
    if (Closed)
        return;
    if (Replies.Send(std::move(bytes), shared_from_this()))
        return;
    // Nothing of what waits will be read: it goes now, with the socket.
    Close("its replies went unread (" + std::to_string(Replies.Waiting()) + " bytes waiting).");
    Discard();
}

HislipTransport::HislipTransport(asio::io_context &io, Sessions &instrument, const tcp::endpoint &endpoint,
                                 unsigned most)
    : Acceptor(io), Retry(io), Most(most), Paired(io, instrument)
{
    Listen(Acceptor, endpoint);
}

HislipTransport::~HislipTransport() = default;

void HislipTransport::Begin()
{
    Accept();
    Log("HiSLIP listening on " + EndpointText(Local()) + '.');
    WarnIfOpen(Local());
}

void HislipTransport::Accept()
{
    AcceptEach(Acceptor, Retry, [this](tcp::socket socket, const std::string &peer) {
        if (Open.Size() >= Most) {
            Log("HiSLIP connection from " + peer + " refused: " + std::to_string(Most) + " connections already.");
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        const auto stream = std::make_shared<HislipStream>(*this, Paired, std::move(socket), peer);
        Open.Add(stream);
        Log("HiSLIP connection from " + peer + " opened.");
        stream->Begin();
    });
}

void HislipTransport::Stop()
{
    boost::system::error_code ignored;
    Acceptor.close(ignored);
    Retry.cancel();
    Paired.Stop();
    Open.CloseEvery([](HislipStream &stream) { stream.Shut(); });
}

} // namespace server::hislip
