#include "Serve.h"

#include "DeviceLink.h"
#include "Exceptions.h"
#include "Instrument.h"
#include "LineAssembler.h"
#include "SelfTest.h"
#include "Session.h"
#include "System.h"

#include <CLI/CLI.hpp>
#include <asio.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#ifndef OSTREL_VERSION
#define OSTREL_VERSION "0"
#endif

namespace cli {
namespace {

using asio::ip::tcp;

// The port of SCPI over a raw socket, taken when --listen names none.
constexpr const char *DefaultPort = "5025";

struct ServeSettings {
    std::string Listen = "127.0.0.1:5025";
    unsigned MaxClients = 4;
};

// ---- The device and its acquisition --------------------------------------

// A failed outcome of the kind the instrument reports: -241 for a refusal
// (nothing linked or detected), -240 for an error or a fault.
template <typename Outcome>
Outcome Failed(scpi::DeviceState state, std::string sentence)
{
    Outcome outcome;
    outcome.State = state;
    outcome.Sentence = std::move(sentence);
    return outcome;
}

// The device through the core's device link, every call behind the guarded
// boundary, one at a time; and the acquisition on a thread of its own, which
// samples on the system's millisecond timer and waits for no connection.
class LinkedDevice final : public scpi::Device {
public:
    // `ended` is called on the sampler's thread each time an acquisition ends.
    explicit LinkedDevice(std::function<void()> ended) : Ended(std::move(ended)), Sampler([this] { Sample(); }) {}

    ~LinkedDevice() override
    {
        {
            const std::lock_guard<os::PriorityMutex> hold(Guard);
            Quit = true;
            State.Running = false;
        }
        Wake.notify_all();
        Sampler.join();
    }

    scpi::WordsReading Read() override
    {
        const std::lock_guard<os::PriorityMutex> hold(Calls);
        return ReadNow();
    }

    scpi::DeviceOutcome Write(std::uint16_t value) override
    {
        const std::lock_guard<os::PriorityMutex> hold(Calls);
        if (auto refusal = core::WriteRefusal())
            return Failed<scpi::DeviceOutcome>(scpi::DeviceState::Missing, std::move(*refusal));
        const core::Outcome written = Attempt([value] { return core::WritePort(value); });
        if (!written.Succeeded)
            return Failed<scpi::DeviceOutcome>(scpi::DeviceState::Failed, written.Sentence);
        return {};
    }

    std::optional<std::uint32_t> Index() override
    {
        const std::lock_guard<os::PriorityMutex> hold(Calls);
        if (DeviceIndex == device::NoDevice)
            return std::nullopt;
        return DeviceIndex;
    }

    scpi::SelfTestResult SelfTest(std::uint16_t leave) override
    {
        const std::lock_guard<os::PriorityMutex> hold(Calls);
        if (auto refusal = core::WriteRefusal())
            return Failed<scpi::SelfTestResult>(scpi::DeviceState::Missing, std::move(*refusal));
        SelfTestSettings settings;
        settings.Leave = leave;
        // A stop request ends the test before its next pattern (or during its
        // settling wait), with the outputs left as they were; the server is
        // stopping, and the test judges no line.
        const SelfTestOutcome outcome = cli::SelfTest(settings);
        if (!outcome.Succeeded)
            return Failed<scpi::SelfTestResult>(scpi::DeviceState::Failed, outcome.Sentence);
        if (outcome.Interrupted)
            return Failed<scpi::SelfTestResult>(scpi::DeviceState::Failed, "Self-test stopped: the server is stopping.");
        scpi::SelfTestResult result;
        for (const LineVerdict &verdict : outcome.Verdicts)
            if (verdict.Kind != Verdict::Good)
                result.Faults.push_back(
                    {verdict.Line, LineName(verdict.Line) + ' ' + Describe(verdict, outcome.Patterns)});
        return result;
    }

    std::uint64_t Start(std::uint32_t points) override
    {
        const std::lock_guard<os::PriorityMutex> hold(Guard);
        if (State.Running)
            return 0;
        // Room for every sample at once: no tick waits for the vector to grow.
        Taken.clear();
        Taken.reserve(points);
        Points = points;
        State.Running = true;
        State.Count = 0;
        State.End = {};
        ++State.Run;
        Wake.notify_all();
        return State.Run;
    }

    void Abort() override
    {
        const std::lock_guard<os::PriorityMutex> hold(Guard);
        State.Running = false;
    }

    void Clear() override
    {
        const std::lock_guard<os::PriorityMutex> hold(Guard);
        State.Running = false;
        Taken.clear();
        State.Count = 0;
    }

    scpi::AcquisitionState Acquisition() override
    {
        const std::lock_guard<os::PriorityMutex> hold(Guard);
        return State;
    }

    std::vector<scpi::Sample> Samples(std::size_t first, std::size_t most) override
    {
        const std::lock_guard<os::PriorityMutex> hold(Guard);
        if (first >= Taken.size())
            return {};
        const std::size_t end = first + std::min(most, Taken.size() - first);
        return {Taken.begin() + std::ptrdiff_t(first), Taken.begin() + std::ptrdiff_t(end)};
    }

private:
    // With Calls held.
    scpi::WordsReading ReadNow()
    {
        if (auto refusal = core::ReadRefusal())
            return Failed<scpi::WordsReading>(scpi::DeviceState::Missing, std::move(*refusal));
        const core::PortReading port = Attempt(core::ReadPort);
        if (!port.Succeeded)
            return Failed<scpi::WordsReading>(scpi::DeviceState::Failed, port.Sentence);
        scpi::WordsReading reading;
        reading.Words[0] = port.Words.Words[0];
        reading.Words[1] = port.Words.Words[1];
        return reading;
    }

    // The sampler's thread: asleep until an acquisition starts.
    void Sample()
    {
        os::RaiseThreadPriority();
        std::unique_lock<os::PriorityMutex> lock(Guard);
        while (true) {
            Wake.wait(lock, [this] { return Quit || State.Running; });
            if (Quit)
                return;
            const std::uint64_t run = State.Run;
            lock.unlock();
            Acquire(run);
            if (Ended)
                Ended();
            lock.lock();
        }
    }

    // One acquisition, as watch samples: the timer fires at once and then
    // every millisecond, and ticks missed while a read took long make one.
    // A stop request (Ctrl-C, SIGTERM) ends it: the server is stopping.
    void Acquire(std::uint64_t run)
    {
        using Clock = std::chrono::steady_clock;
        std::optional<os::PeriodicTimer> timer;
        try {
            timer.emplace(1);
        } catch (const core::EOutOfResources &error) {
            const std::lock_guard<os::PriorityMutex> hold(Guard);
            if (State.Run == run) {
                State.Running = false;
                State.End = Failed<scpi::DeviceOutcome>(scpi::DeviceState::Failed, error.Message);
            }
            return;
        }
        const Clock::time_point start = Clock::now();
        while (true) {
            const bool stopping = timer->Wait() == os::PeriodicTimer::Wake::Stop;
            {
                const std::lock_guard<os::PriorityMutex> hold(Guard);
                if (stopping && State.Run == run)
                    State.Running = false;
                if (!State.Running || State.Run != run)
                    return;
            }
            const auto microseconds =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
            scpi::WordsReading reading;
            {
                const std::lock_guard<os::PriorityMutex> hold(Calls);
                reading = ReadNow();
            }
            const std::lock_guard<os::PriorityMutex> hold(Guard);
            if (!State.Running || State.Run != run)
                return; // stopped while it read
            if (!reading.Succeeded()) {
                State.Running = false;
                State.End = reading;
                return;
            }
            scpi::Sample sample;
            sample.Microseconds = std::uint64_t(microseconds);
            sample.Words[0] = reading.Words[0];
            sample.Words[1] = reading.Words[1];
            Taken.push_back(sample);
            State.Count = Taken.size();
            if (State.Count >= Points) {
                State.Running = false;
                return;
            }
        }
    }

    os::PriorityMutex Calls; // one device call at a time; the sampler never waits behind a starved holder
    os::PriorityMutex Guard; // the acquisition's state and samples, taken by every connection too
    std::condition_variable_any Wake;
    scpi::AcquisitionState State;
    std::uint32_t Points = 0;
    std::vector<scpi::Sample> Taken;
    bool Quit = false;
    std::function<void()> Ended;
    std::thread Sampler; // last: it starts once the rest is there
};

// ---- The network ---------------------------------------------------------

// How much of a connection's replies may wait unread, beyond the one being
// sent: past it the client is taken to have stopped reading.
constexpr std::size_t MostUnread = 16 * 1024 * 1024;

void Log(const std::string &line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

std::string EndpointText(const tcp::endpoint &endpoint)
{
    const std::string address = endpoint.address().to_string();
    const std::string port = std::to_string(endpoint.port());
    return endpoint.address().is_v6() ? '[' + address + "]:" + port : address + ':' + port;
}

// Why the address cannot be listened on, as one sentence: the system's message
// without the full stop Windows' messages end with; a port in use in the same
// words on every system (Windows' message table may have none for it, and
// then Asio gives a placeholder: the error's number is said instead).
std::string CannotListen(const std::string &address, const asio::error_code &error)
{
    std::string reason = error == asio::error::address_in_use ? "Address already in use" : error.message();
    if (reason.rfind("asio.", 0) == 0)
        reason = "system error " + std::to_string(error.value());
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' '))
        reason.pop_back();
    return "Cannot listen on " + address + ": " + reason + '.';
}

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

// Whether the text is an IPv6 address, without brackets.
bool IsIpv6(const std::string &text)
{
    asio::error_code error;
    asio::ip::make_address_v6(text, error);
    return !error;
}

// What --listen names: "HOST:PORT", "[IPv6]:PORT", or a host alone ("0.0.0.0",
// "[::]", "::1") on port 5025. Gives why the text is none of these, or nothing.
// An IPv6 address without brackets is taken whole unless it could also be read
// as an address and a port ("::1:5025"), which needs the brackets to say which.
// A port alone ("5025") is refused rather than guessed: it does not say whether
// this machine alone or every network is meant.
std::optional<std::string> ParseListen(const std::string &text, std::string &host, std::string &port)
{
    const auto isPort = [](const std::string &digits) {
        return !digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos
            && std::stoul(digits) <= 65535;
    };
    const std::string forms = "HOST[:PORT], such as 0.0.0.0, 127.0.0.1:5025 or [::1]:5025";
    port = DefaultPort;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':'))
            return "not " + forms + ": " + text;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size())
            port = text.substr(close + 2);
        if (!IsIpv6(host))
            return "not an IPv6 address in brackets: " + text;
    } else if (std::count(text.begin(), text.end(), ':') >= 2) {
        const std::size_t colon = text.rfind(':');
        const std::string before = text.substr(0, colon);
        if (!IsIpv6(text))
            return "not " + forms + " (an IPv6 address goes in brackets): " + text;
        if (isPort(text.substr(colon + 1)) && IsIpv6(before) && before.size() >= 2
            && before.compare(before.size() - 2, 2, "::") != 0)
            return "an address and a port, or an IPv6 address? Write [" + before + "]:" + text.substr(colon + 1)
                 + " or [" + text + "]: " + text;
        host = text;
    } else {
        const std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string::npos)
            port = text.substr(colon + 1);
        if (colon == std::string::npos && isPort(text))
            return "a port alone: write 127.0.0.1:" + text + " (this machine) or 0.0.0.0:" + text
                 + " (every network): " + text;
    }
    if (host.empty() || !isPort(port))
        return "not " + forms + ": " + text;
    return std::nullopt;
}

// Whether connections can come from other machines: anything but a loopback
// address (an IPv4 one mapped into IPv6 included).
bool BeyondThisMachine(const asio::ip::address &address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return !asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return !address.is_loopback();
}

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

class Server;

// One client: its bytes cut into lines, run by its own session, its replies
// sent in order, each in one write.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server &server, scpi::Instrument &instrument, tcp::socket socket, std::string peer)
        : Peer(std::move(peer)), Owner(server), Socket(std::move(socket)), Session(instrument, Peer)
    {
    }

    void Begin() { ReadSome(); }
    void Close(const std::string &why = {});
    // Whether a message of this connection waits for the acquisition.
    bool Waiting() const { return !Closed && Session.Waiting(); }
    // An acquisition has ended or been stopped: a waiting message goes on.
    void Resume();

    const std::string Peer;

private:
    void ReadSome();
    void Received(std::size_t bytes);
    void Send(std::string reply);
    void WriteNext();

    Server &Owner;
    tcp::socket Socket;
    scpi::Session Session;
    scpi::LineAssembler Lines;
    std::array<char, 4096> Buffer{};
    std::deque<std::string> Outbox;
    std::size_t Unread = 0; // bytes in Outbox
    bool Writing = false;
    bool Paused = false; // no reading while a message waits
    bool AcknowledgingAll = false; // every message as it arrives (AcknowledgeAtOnce)
    bool Closed = false;
};

class Server {
public:
    Server(asio::io_context &io, scpi::Instrument &instrument, const tcp::endpoint &endpoint, unsigned most)
        : Shared(instrument), Acceptor(io), Retry(io), Most(most)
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

    tcp::endpoint Local() const { return Acceptor.local_endpoint(); }

    void Accept()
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
                const auto connection = std::make_shared<Connection>(*this, Shared, std::move(socket), peer);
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
    void ResumeWaiting()
    {
        if (std::none_of(Open.begin(), Open.end(), [](const auto &connection) { return connection->Waiting(); }))
            return;
        const std::set<std::shared_ptr<Connection>> open = Open;
        for (const auto &connection : open)
            connection->Resume();
    }

    void Forget(Connection *connection)
    {
        for (auto it = Open.begin(); it != Open.end(); ++it)
            if (it->get() == connection) {
                Open.erase(it);
                return;
            }
    }

    // Stops accepting, ends an acquisition, closes every connection. The
    // network's loop then runs out of work and returns, each connection's
    // last handler done, so that no session outlives the instrument.
    void Stop()
    {
        asio::error_code ignored;
        Acceptor.close(ignored);
        Retry.cancel();
        Shared.Dev.Abort();
        const std::set<std::shared_ptr<Connection>> open = Open;
        for (const auto &connection : open)
            connection->Close();
    }

    scpi::Instrument &Shared;

private:
    tcp::acceptor Acceptor;
    asio::steady_timer Retry;
    std::set<std::shared_ptr<Connection>> Open;
    const unsigned Most;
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
            Session.InputOverrun();
        else
            reply = Session.Execute(event.Line);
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
    Owner.ResumeWaiting();
    if (Closed)
        return;
    if (Session.Waiting())
        Paused = true;
    else
        ReadSome();
}

void Connection::Resume()
{
    if (Closed || !Session.Waiting())
        return;
    Send(Session.Continue());
    if (!Closed && Paused && !Session.Waiting()) {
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

// Waits on a thread of its own for a stop request (os::CatchStopRequests:
// Ctrl-C, SIGTERM; Ctrl-C and Ctrl-Break on Windows) and then runs `stop` on
// the network's thread. The request is caught by the process rather than by
// the network's loop, so that what runs on that loop and waits on the system's
// timer, a *TST? and its settling waits, sees it too and ends at once.
class StopWatch {
public:
    StopWatch(asio::io_context &io, std::function<void()> stop)
        : Thread([this, &io, stop = std::move(stop)] {
              // Its period never comes: the timer is there for its wait, which
              // returns on a request, and every quarter of a second to see
              // whether the server has ended without one.
              os::PeriodicTimer timer(24 * 60 * 60 * 1000);
              timer.Wait(); // its first expiration, at once
              while (!Done)
                  if (timer.Wait(250) == os::PeriodicTimer::Wake::Stop) {
                      asio::post(io, stop);
                      return;
                  }
          })
    {
    }

    ~StopWatch()
    {
        Done = true;
        Thread.join();
    }

    StopWatch(const StopWatch &) = delete;
    StopWatch &operator=(const StopWatch &) = delete;

private:
    std::atomic<bool> Done{false};
    std::thread Thread; // last: it starts once the rest is there
};

int Serve(const ServeSettings &settings)
{
    std::string host, port;
    ParseListen(settings.Listen, host, port); // checked with the options
    const std::string where = (host.find(':') != std::string::npos ? '[' + host + ']' : host) + ':' + port;

    asio::io_context io;
    tcp::endpoint endpoint;
    {
        asio::error_code error;
        tcp::resolver resolver(io);
        const auto found = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, error);
        if (error || found.empty())
            return Fail(CannotListen(where, error));
        endpoint = found.begin()->endpoint();
    }

    try {
        os::CatchStopRequests();
    } catch (const core::EOutOfResources &error) {
        return Fail(error.Message);
    }
    Unlink unlink;
    if (auto failure = LinkAndDetect())
        return Fail(*failure);

    // The sampler tells the connections, on the network's thread, that an
    // acquisition has ended.
    Server *server = nullptr;
    LinkedDevice device([&io, &server] {
        asio::post(io, [&server] {
            if (server)
                server->ResumeWaiting();
        });
    });
    scpi::Instrument instrument(device, {"KavroUSB", OSTREL_VERSION});
    std::optional<Server> listening;
    try {
        listening.emplace(io, instrument, endpoint, settings.MaxClients);
    } catch (const asio::system_error &error) {
        return Fail(CannotListen(where, error.code()));
    }
    server = &*listening;
    server->Accept();
    Log("Listening on " + EndpointText(server->Local()) + '.');
    if (BeyondThisMachine(endpoint.address()))
        Log("Warning: open to other machines, with no password and no encryption: anyone who reaches port "
            + std::to_string(server->Local().port()) + " can drive the outputs.");

    const StopWatch stops(io, [server] { server->Stop(); });
    io.run();
    server = nullptr;
    return 0;
}

} // namespace

Command AddServe(CLI::App &program)
{
    CLI::App *serve = program.add_subcommand("serve", "Serve the device as a SCPI instrument on the network");
    const auto settings = std::make_shared<ServeSettings>();
    serve
        ->add_option("--listen", settings->Listen,
                     "HOST[:PORT] to listen on, port 5025 unless named: 127.0.0.1:5025\n"
                     "(default) takes connections from this machine only; 0.0.0.0 or [::]\n"
                     "from every network it is on")
        ->type_name("HOST[:PORT]")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                std::string host, port;
                return ParseListen(text, host, port).value_or("");
            },
            "", "address"));
    serve
        ->add_option("--max-clients", settings->MaxClients,
                     "Connections served at once, 4 (default); one more is closed at once")
        ->type_name("N")
        ->check(WholeNumber(1, 1000));
    return {serve, [settings] { return Serve(*settings); }};
}

} // namespace cli
