#include "Server.h"

#include "Log.h"
#include "System.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace server {
namespace {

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

// The sampler tells the hub, on the network's thread, that an acquisition has
// ended (or been stopped). It reaches the loop alone: it may come while the
// server is being taken down, and the loop runs no more by then. An
// acquisition that passed intervals over says how many in the log, as watch
// and play do.
Server::Server(asio::io_context &io, scpi::Identity identity, SelfTestRun selfTest)
    : Io(io), Named(identity), Device([this] {
          const scpi::AcquisitionState state = Device.Acquisition();
          if (state.PassedOver > 0)
              Log("Acquisition " + std::to_string(state.Run) + ": " + std::to_string(state.PassedOver) + " of "
                  + std::to_string(state.PassedOver + state.Readings) + " intervals passed over.");
          asio::post(Io, [this] { Hub.AcquisitionEnded(); });
      }, std::move(selfTest)),
      Hub(io, Device, std::move(identity))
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

std::unique_ptr<PeerSession> Server::Open(const std::string &name, Peer &peer)
{
    return Hub.Open(name, peer);
}

scpi::IdentificationFields Server::Identification()
{
    return scpi::Identify(Named, Device.Index());
}

void Server::Stop()
{
    Device.Abort();
    for (const auto &transport : Transports)
        transport->Stop();
}

} // namespace server
