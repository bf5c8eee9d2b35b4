#include "Portmapper.h"

#include "Listening.h"
#include "Log.h"

#include <array>
#include <functional>
#include <optional>
#include <utility>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace server::vxi11 {

using asio::ip::tcp;
using asio::ip::udp;
using rpc::portmap::Mapping;

namespace {

// The most a call may hold: a portmapper's calls are a header, credentials
// and a verifier of at most 400 bytes each, and a mapping.
constexpr std::size_t MostRecord = 2048;

// The most a datagram may hold.
constexpr std::size_t MostDatagram = 65536;

#ifndef _WIN32
// Where Debian's rpcbind takes calls from this machine, and knows their user.
constexpr const char *LocalSocket = "/run/rpcbind.sock";
#endif

std::string HostText(const asio::ip::address &host)
{
    return host.is_v6() ? '[' + host.to_string() + ']' : host.to_string();
}

} // namespace

// --- serving port 111 -----------------------------------------------------

// One TCP connection to the portmapper: its records answered in order, the
// replies written before more is read, so that one that stops reading its
// replies stops being read; closed when it sends what is no call, breaks
// the record bound, or makes no progress for the idle time.
class PortmapClient : public std::enable_shared_from_this<PortmapClient> {
public:
    PortmapClient(Portmapper &owner, const std::vector<Mapping> &table, tcp::socket socket,
                  std::chrono::milliseconds idle)
        : Owner(owner), Table(table), Socket(std::move(socket)), Idle(Socket.get_executor()), IdleTime(idle)
    {
    }

    void Begin()
    {
        Progress();
        ReadSome();
    }

    void Close()
    {
        if (Closed)
            return;
        Closed = true;
        boost::system::error_code ignored;
        Socket.shutdown(tcp::socket::shutdown_both, ignored);
        Socket.close(ignored);
        Idle.cancel();
        Owner.Forget(this);
    }

private:
    void Progress()
    {
        Idle.expires_after(IdleTime);
        Idle.async_wait([self = shared_from_this()](const boost::system::error_code &error) {
            if (!error && !self->Closed)
                self->Close();
        });
    }

    void ReadSome()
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

    void Received(std::size_t bytes)
    {
        std::vector<std::string> records;
        const bool followed = Records.Feed(std::string_view(Buffer.data(), bytes), records);
        std::string replies;
        for (const std::string &record : records) {
            rpc::XdrWriter reply(true);
            if (!rpc::portmap::Answer(Table, record, reply)) {
                Close(); // no call: the stream is not ONC RPC
                return;
            }
            replies += reply.Record();
        }
        if (!followed) {
            Close();
            return;
        }
        Progress();
        if (replies.empty()) {
            ReadSome();
            return;
        }
        Sending = std::move(replies);
        asio::async_write(Socket, asio::buffer(Sending), [self = shared_from_this()](const boost::system::error_code &error,
                                                                                   std::size_t) {
            if (self->Closed)
                return;
            if (error) {
                self->Close();
                return;
            }
            self->Progress();
            self->ReadSome();
        });
    }

    Portmapper &Owner;
    const std::vector<Mapping> &Table;
    tcp::socket Socket;
    asio::steady_timer Idle;
    const std::chrono::milliseconds IdleTime;
    rpc::RecordAssembler Records{MostRecord};
    std::array<char, 4096> Buffer{};
    std::string Sending;
    bool Closed = false;
};

// --- asking the portmapper running on this machine (not on Windows) ----------

#ifndef _WIN32
namespace {

std::string MappingText(const Mapping &mapping)
{
    return "program " + std::to_string(mapping.Program) + " version " + std::to_string(mapping.Version) + " on " +
           (mapping.Protocol == rpc::portmap::Udp ? "UDP" : "TCP") + " port " + std::to_string(mapping.Port);
}


struct Outcome {
    enum class Kind {
        Answered,    // Answer holds its boolean
        Unreachable, // nothing took the connection: Why says why
        Silent,      // it took the call and gave no usable answer: Why
    };
    Kind What = Kind::Silent;
    bool Answer = false;
    std::string Why;
};

// One call over a connection of its own, within a time limit: connect, send
// the record, read the reply.
template <class Protocol>
class Exchange : public std::enable_shared_from_this<Exchange<Protocol>> {
public:
    using Done = std::function<void(const Outcome &)>;

    Exchange(asio::io_context &io, std::string record, std::uint32_t xid, Done done)
        : Socket(io), Deadline(io), Request(std::move(record)), Xid(xid), Finished(std::move(done))
    {
    }

    void Start(const typename Protocol::endpoint &where, std::chrono::milliseconds limit)
    {
        auto self = this->shared_from_this();
        Deadline.expires_after(limit);
        Deadline.async_wait([self, limit](const boost::system::error_code &error) {
            if (!error)
                self->Finish({Outcome::Kind::Silent, false,
                              "no answer within " + std::to_string(limit.count()) + " ms"});
        });
        Socket.async_connect(where, [self](const boost::system::error_code &error) {
            if (self->Over)
                return;
            if (error) {
                self->Finish({Outcome::Kind::Unreachable, false, SystemReason(error)});
                return;
            }
            asio::async_write(self->Socket, asio::buffer(self->Request), [self](const boost::system::error_code &error,
                                                                                std::size_t) {
                if (self->Over)
                    return;
                if (error)
                    self->Finish({Outcome::Kind::Silent, false, SystemReason(error)});
                else
                    self->ReadSome();
            });
        });
    }

    // Nothing is reported any more; the connection closes.
    void Abandon()
    {
        Finished = nullptr;
        Finish({});
    }

private:
    void ReadSome()
    {
        auto self = this->shared_from_this();
        Socket.async_read_some(asio::buffer(Buffer), [self](const boost::system::error_code &error, std::size_t bytes) {
            if (self->Over)
                return;
            if (error) {
                self->Finish({Outcome::Kind::Silent, false,
                              error == asio::error::eof ? "it closed the connection" : SystemReason(error)});
                return;
            }
            std::vector<std::string> records;
            if (!self->Records.Feed(std::string_view(self->Buffer.data(), bytes), records)) {
                self->Finish({Outcome::Kind::Silent, false, "its reply is too long"});
                return;
            }
            if (records.empty()) {
                self->ReadSome();
                return;
            }
            const std::optional<bool> answer = rpc::portmap::ReadAnswer(records.front(), self->Xid);
            if (answer)
                self->Finish({Outcome::Kind::Answered, *answer, {}});
            else
                self->Finish({Outcome::Kind::Silent, false, "its reply is an error"});
        });
    }

    void Finish(const Outcome &outcome)
    {
        if (Over)
            return;
        Over = true;
        boost::system::error_code ignored;
        Socket.close(ignored);
        Deadline.cancel();
        if (Finished) {
            const Done done = std::move(Finished);
            done(outcome);
        }
    }

    typename Protocol::socket Socket;
    asio::steady_timer Deadline;
    const std::string Request;
    const std::uint32_t Xid;
    Done Finished;
    rpc::RecordAssembler Records{MostRecord};
    std::array<char, 512> Buffer{};
    bool Over = false;
};

std::uint32_t NextXid()
{
    static std::uint32_t xid =
        std::uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()) * 2654435761u;
    return ++xid;
}

// Sends SET or UNSET of the mapping to the portmapper running on this
// machine, over its local socket or over TCP; gives a way to abandon it.
std::function<void()> Ask(asio::io_context &io, bool local, bool set, const Mapping &mapping,
                          std::chrono::milliseconds limit, std::function<void(const Outcome &)> done)
{
    const std::uint32_t xid = NextXid();
    rpc::XdrWriter call(true);
    if (set)
        rpc::portmap::WriteSet(call, xid, mapping, ::getuid(), ::getgid());
    else
        rpc::portmap::WriteUnset(call, xid, mapping, ::getuid(), ::getgid());
    if (local) {
        using Protocol = asio::local::stream_protocol;
        const auto exchange = std::make_shared<Exchange<Protocol>>(io, call.Record(), xid, std::move(done));
        exchange->Start(Protocol::endpoint(LocalSocket), limit);
        return [weak = std::weak_ptr(exchange)] {
            if (const auto exchange = weak.lock())
                exchange->Abandon();
        };
    }
    const auto exchange = std::make_shared<Exchange<tcp>>(io, call.Record(), xid, std::move(done));
    exchange->Start(tcp::endpoint(asio::ip::address_v4::loopback(), rpc::portmap::Port), limit);
    return [weak = std::weak_ptr(exchange)] {
        if (const auto exchange = weak.lock())
            exchange->Abandon();
    };
}

} // namespace
#endif

// --- the portmapper -------------------------------------------------------

Portmapper::Portmapper(asio::io_context &io, const asio::ip::address &host, std::vector<Mapping> mappings)
    : Portmapper(io, host, std::move(mappings), Limits{})
{
}

Portmapper::Portmapper(asio::io_context &io, const asio::ip::address &host, std::vector<Mapping> mappings,
                       Limits limits)
    : Io(io), Host(host), Mappings(std::move(mappings)), Bounds(limits), Acceptor(io), Datagrams(io)
{
    Table = {
        {rpc::portmap::Program, rpc::portmap::Version, rpc::portmap::Tcp, rpc::portmap::Port},
        {rpc::portmap::Program, rpc::portmap::Version, rpc::portmap::Udp, rpc::portmap::Port},
    };
    Table.insert(Table.end(), Mappings.begin(), Mappings.end());
}

Portmapper::~Portmapper()
{
    Stop();
}

void Portmapper::Begin()
{
    [[maybe_unused]] boost::system::error_code failed; // what Windows' advice depends on
    try {
        Serve();
        Log("Portmapper listening on " + EndpointText(Acceptor.local_endpoint()) + " (TCP and UDP).");
        return;
    } catch (const boost::system::system_error &error) {
        failed = error.code();
        boost::system::error_code ignored;
        Acceptor.close(ignored);
        Datagrams.close(ignored);
        BindFailure = "port 111 on " + HostText(Host) + " cannot be bound (" + BindReason(error.code()) + ")";
    }
#ifdef _WIN32
    Warn("Windows has no portmapper of its own to register with",
         failed == asio::error::address_in_use ? "Stop the program that holds port 111"
                                               : "Let the program bind port 111");
#else
    Register(0, true);
#endif
}

void Portmapper::Serve()
{
    Listen(Acceptor, tcp::endpoint(Host, rpc::portmap::Port));
    Bind(Datagrams, udp::endpoint(Host, rpc::portmap::Port));

    Datagram.resize(MostDatagram);
    Accept();
    Receive();
}

void Portmapper::Accept()
{
    Acceptor.async_accept([this](const boost::system::error_code &error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || Stopped)
            return;
        if (!error) {
            if (Clients.Size() >= Bounds.Connections) {
                boost::system::error_code ignored;
                socket.close(ignored);
            } else {
                const auto client = std::make_shared<PortmapClient>(*this, Table, std::move(socket), Bounds.Idle);
                Clients.Add(client);
                client->Begin();
            }
        }
        Accept();
    });
}

void Portmapper::Receive()
{
    Datagrams.async_receive_from(asio::buffer(Datagram), Sender, [this](const boost::system::error_code &error,
                                                                        std::size_t bytes) {
        if (error == asio::error::operation_aborted || Stopped)
            return;
        // Windows reports an earlier reply's ICMP "port unreachable" on the
        // next receive; that and any other error leave the next datagram due.
        rpc::XdrWriter reply;
        if (error || !rpc::portmap::Answer(Table, std::string_view(Datagram.data(), bytes), reply)) {
            Receive();
            return;
        }
        Reply = reply.Datagram();
        Datagrams.async_send_to(asio::buffer(Reply), Sender, [this](const boost::system::error_code &error, std::size_t) {
            if (error == asio::error::operation_aborted || Stopped)
                return;
            Receive();
        });
    });
}

// --- registering ------------------------------------------------------------

#ifndef _WIN32
void Portmapper::Register(std::size_t next, bool local)
{
    if (next == Mappings.size()) {
        Log("VXI-11 registered with the portmapper running on this machine.");
        return;
    }
    const Mapping mapping = Mappings[next];
    GiveUp = Ask(Io, local, true, mapping, Bounds.Answer, [this, next, local, mapping](const Outcome &outcome) {
        GiveUp = nullptr;
        switch (outcome.What) {
        case Outcome::Kind::Answered:
            if (outcome.Answer) {
                Registered.push_back(mapping);
                RegisteredLocally = local;
                Register(next + 1, local);
            } else {
                Unregister();
                Warn("the portmapper running on this machine refused " + MappingText(mapping) +
                         ": it has another port for that program (another server, or one that ended without "
                         "unregistering)",
                     "Stop that server, or remove its entry with rpcinfo -d " + std::to_string(mapping.Program) +
                         ' ' + std::to_string(mapping.Version) + " as root");
            }
            return;
        case Outcome::Kind::Unreachable:
            if (local && next == 0) {
                LocalFailure = outcome.Why;
                Register(0, false);
                return;
            }
            Unregister();
            Warn("no portmapper runs on this machine to register with (" + std::string(LocalSocket) + ": " +
                     LocalFailure + "; 127.0.0.1:111: " + outcome.Why + ")",
                 "Run as root, give the program CAP_NET_BIND_SERVICE, or start rpcbind");
            return;
        case Outcome::Kind::Silent:
            Unregister();
            Warn(std::string("the portmapper running on this machine did not take the registration over ") +
                     (local ? LocalSocket : "127.0.0.1:111") + " (" + outcome.Why + ")",
                 "Run as root, give the program CAP_NET_BIND_SERVICE, or restart rpcbind");
            return;
        }
    });
}

// Each mapping registered is unset at once, waiting for the answers a
// moment on a loop of its own: the server's may not run again.
void Portmapper::Unregister()
{
    if (Registered.empty())
        return;
    asio::io_context io;
    std::vector<std::function<void()>> asked;
    for (const Mapping &mapping : Registered)
        asked.push_back(Ask(io, RegisteredLocally, false, mapping, Bounds.Answer, [](const Outcome &) {}));
    Registered.clear();
    io.run_for(Bounds.Answer);
}
#else
void Portmapper::Register(std::size_t, bool)
{
}

void Portmapper::Unregister()
{
}
#endif

void Portmapper::Warn(const std::string &why, const std::string &help)
{
    Log("Warning: VXI-11 clients cannot find the instrument: " + BindFailure + ", and " + why + ". " + help + '.');
}

void Portmapper::Stop()
{
    if (Stopped)
        return;
    Stopped = true;
    boost::system::error_code ignored;
    Acceptor.close(ignored);
    Datagrams.close(ignored);
    Clients.CloseEvery([](PortmapClient &client) { client.Close(); });
    if (GiveUp) {
        const auto giveUp = std::move(GiveUp);
        GiveUp = nullptr;
        giveUp();
    }
    Unregister();
}

} // namespace server::vxi11
