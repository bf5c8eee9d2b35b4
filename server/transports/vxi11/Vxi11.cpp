#include "Vxi11.h"

#include "Listening.h"
#include "Log.h"
#include "Outbox.h"
#include "Protocol.h"

#include <array>
#include <string>
#include <utility>

namespace server::vxi11 {

using asio::ip::tcp;

namespace {

// One interrupt channel's connection: calls written in order, whatever comes
// back read and dropped.
class InterruptLine : public std::enable_shared_from_this<InterruptLine> {
public:
    explicit InterruptLine(const asio::any_io_executor &executor)
        : Socket(executor), Calls(Socket, MostUnread, [this] { Close(); })
    {
    }

    void Begin() { Drain(); }

    // A client that reads no service requests loses the later ones.
    void Send(std::string record)
    {
        if (!Closed)
            Calls.Send(std::move(record), shared_from_this());
    }

    void Close()
    {
        Closed = true;
        boost::system::error_code ignored;
        Socket.shutdown(tcp::socket::shutdown_both, ignored);
        Socket.close(ignored);
    }

    tcp::socket Socket;

private:
    void Drain()
    {
        Socket.async_read_some(asio::buffer(Buffer), [self = shared_from_this()](const boost::system::error_code &error,
                                                                               std::size_t) {
            if (!error && !self->Closed)
                self->Drain();
        });
    }

    Outbox Calls;
    std::array<char, 512> Buffer{};
    bool Closed = false;
};

class InterruptSocket final : public InterruptChannel {
public:
    explicit InterruptSocket(std::shared_ptr<InterruptLine> line) : Line(std::move(line)) {}
    ~InterruptSocket() override { Line->Close(); }
    void Send(std::string record) override { Line->Send(std::move(record)); }

private:
    std::shared_ptr<InterruptLine> Line;
};

} // namespace

// One connection to the core channel or the abort channel: its bytes cut
// into records, each answered by the links, the replies sent in order.
class Stream : public std::enable_shared_from_this<Stream>, public Client {
public:
    Stream(Vxi11 &owner, Links &links, tcp::socket socket, std::string peer, bool core)
        : Peer(std::move(peer)), IsCore(core), Owner(owner), Linked(links), Socket(std::move(socket)),
          Replies(Socket, MostUnread, [this] { Close({}); }), Records(MostRecord)
    {
        boost::system::error_code ignored;
        PeerAddress = Socket.remote_endpoint(ignored).address();
    }

    void Begin()
    {
        if (IsCore)
            Linked.Open(*this);
        ReadSome();
    }

    void Send(std::string record) override;
    const std::string &Name() const override { return Peer; }
    void Idle() override
    {
        if (Paused && !Closed) {
            Paused = false;
            ReadSome();
        }
    }
    void Close(const std::string &why) override;
    void OpenInterrupt(std::uint16_t port, std::function<void(std::unique_ptr<InterruptChannel>)> done) override;

    const std::string Peer;
    const bool IsCore;

private:
    void ReadSome();
    void Received(std::size_t bytes);

    Vxi11 &Owner;
    Links &Linked;
    tcp::socket Socket;
    Outbox Replies;
    asio::ip::address PeerAddress;
    rpc::RecordAssembler Records;
    std::vector<std::string> Complete; // the records of one read, their memory kept
    std::array<char, 16 * 1024> Buffer{};
    bool Paused = false; // no reading while a call waits
    bool Closed = false;
};

void Stream::Close(const std::string &why)
{
    if (Closed)
        return;
    // Forgetting itself may let go of the last reference (a stream whose
    // read and write are both idle, closed from a timer's handler).
    const auto self = shared_from_this();
    Closed = true;
    boost::system::error_code ignored;
    Socket.shutdown(tcp::socket::shutdown_both, ignored);
    Socket.close(ignored);
    if (IsCore)
        Log("Connection from " + Peer + " closed" + (why.empty() ? "." : ": " + why));
    Owner.Forget(this);
    // The links go later, not from within a call of theirs.
    if (IsCore)
        asio::post(Socket.get_executor(), [self] { self->Linked.Close(*self); });
}

void Stream::ReadSome()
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

void Stream::Received(std::size_t bytes)
{
    Complete.clear();
    if (!Records.Feed(std::string_view(Buffer.data(), bytes), Complete)) {
        Close("a record longer than " + std::to_string(MostRecord / 1024) + " KiB.");
        return;
    }
    for (std::string &record : Complete) {
        if (IsCore) {
            Linked.Receive(*this, std::move(record));
        } else if (std::optional<std::string> reply = Linked.ReceiveAbort(record)) {
            Send(std::move(*reply));
        }
        if (Closed)
            return;
    }
    if (IsCore && Linked.Busy(*this))
        Paused = true;
    else
        ReadSome();
}

void Stream::Send(std::string record)
{
    if (Closed)
        return;
    if (!Replies.Send(std::move(record), shared_from_this()))
        Close("its replies went unread (" + std::to_string(Replies.Waiting()) + " bytes waiting).");
}

void Stream::OpenInterrupt(std::uint16_t port, std::function<void(std::unique_ptr<InterruptChannel>)> done)
{
    auto line = std::make_shared<InterruptLine>(Socket.get_executor());
    line->Socket.async_connect(tcp::endpoint(PeerAddress, port),
                               [self = shared_from_this(), line, done = std::move(done)](const boost::system::error_code &error) {
                                   if (self->Closed) {
                                       line->Close();
                                       return;
                                   }
                                   if (error) {
                                       done(nullptr);
                                       return;
                                   }
                                   boost::system::error_code ignored;
                                   line->Socket.set_option(tcp::no_delay(true), ignored);
                                   line->Begin();
                                   done(std::make_unique<InterruptSocket>(line));
                               });
}

Vxi11::Vxi11(asio::io_context &io, Sessions &instrument, const tcp::endpoint &core, unsigned most, bool portmapper)
    : CoreAcceptor(io), AbortAcceptor(io), CoreRetry(io), AbortRetry(io), Most(most)
{
    Listen(CoreAcceptor, core);
    const std::uint16_t port = CoreAcceptor.local_endpoint().port();
    Listen(AbortAcceptor, tcp::endpoint(core.address(), core.port() == 0 ? 0 : std::uint16_t(port + 1)));
    Linked.emplace(io, instrument, AbortAcceptor.local_endpoint().port());
    if (portmapper)
        Mapper = std::make_unique<Portmapper>(
            io, core.address(), std::vector<rpc::portmap::Mapping>{{CoreProgram, ProgramVersion, rpc::portmap::Tcp, port}});
}

Vxi11::~Vxi11() = default;

void Vxi11::Begin()
{
    Accept(CoreAcceptor, CoreRetry, true);
    Accept(AbortAcceptor, AbortRetry, false);
    Log("VXI-11 listening on " + EndpointText(Core()) + ", its abort channel on port "
        + std::to_string(Abort().port()) + '.');
    WarnIfOpen(Core());
    if (Mapper)
        Mapper->Begin();

}

void Vxi11::Accept(tcp::acceptor &acceptor, asio::steady_timer &retry, bool core)
{
    AcceptEach(acceptor, retry, [this, core](tcp::socket socket, const std::string &peer) {
        std::size_t same = 0;
        for (const auto &open : Open)
            same += open->IsCore == core ? 1 : 0;
        if (same >= Most) {
            Log("Connection from " + peer + " refused: " + std::to_string(Most) + " clients already.");
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        const auto stream = std::make_shared<Stream>(*this, *Linked, std::move(socket), peer, core);
        Open.Add(stream);
        if (core)
            Log("Connection from " + peer + " opened.");
        stream->Begin();
    });
}

void Vxi11::Stop()
{
    boost::system::error_code ignored;
    CoreAcceptor.close(ignored);
    AbortAcceptor.close(ignored);
    CoreRetry.cancel();
    AbortRetry.cancel();
    Linked->Stop();
    Open.CloseEvery([](Stream &stream) { stream.Close({}); });
    if (Mapper)
        Mapper->Stop();
}

} // namespace server::vxi11
