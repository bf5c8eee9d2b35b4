#include "Server.h"

#include "Session.h"
#include "System.h"

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace server {
namespace {

// A session of the SCPI engine, as a transport sees it.
class ScpiSession final : public PeerSession {
public:
    ScpiSession(scpi::Instrument &instrument, const std::string &peer) : Session(instrument, peer) {}

    std::string Execute(std::string_view message) override { return Session.Execute(message); }
    void InputOverrun() override { Session.InputOverrun(); }
    bool Waiting() const override { return Session.Waiting(); }
    std::string Continue() override { return Session.Continue(); }
    unsigned StatusByte() const override { return Session.StatusByte(); }

private:
    scpi::Session Session;
};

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

} // namespace

// The sampler tells the sessions, on the network's thread, that an
// acquisition has ended.
Server::Server(asio::io_context &io, scpi::Identity identity, SelfTestRun selfTest)
    : Io(io), Device([this] { asio::post(Io, [this] { ResumeWaiting(); }); }, std::move(selfTest)),
      Shared(Device, std::move(identity))
{
}

Server::~Server() = default;

void Server::Add(std::unique_ptr<Transport> transport)
{
    Transports.push_back(std::move(transport));
    Transports.back()->Begin();
}

void Server::Run()
{
    const StopWatch stops(Io, [this] { Stop(); });
    Io.run();
}

std::unique_ptr<PeerSession> Server::Open(const std::string &peer)
{
    return std::make_unique<ScpiSession>(Shared, peer);
}

void Server::ResumeWaiting()
{
    for (const auto &transport : Transports)
        transport->ResumeWaiting();
}

void Server::Stop()
{
    Shared.Dev.Abort();
    for (const auto &transport : Transports)
        transport->Stop();
}

} // namespace server
