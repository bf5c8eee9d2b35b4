// The instrument server: one device behind the core's guarded boundary, its
// acquisition, one scpi::Instrument (the lock, the identity) shared by every
// session through the SessionHub, which wakes the peers that wait, and the
// transports that reach it, all on one Asio loop.
#pragma once

#include "LinkedDevice.h"
#include "SessionHub.h"
#include "Transport.h"

#include "Asio.h"

#include <memory>
#include <string>
#include <vector>

namespace server {

class Server final : public Sessions {
public:
    // On a linked and detected device; `selfTest` runs *TST?'s loopback test.
    Server(asio::io_context &io, scpi::Identity identity, SelfTestRun selfTest);
    ~Server() override;

    // Adds a transport and begins it.
    void Add(std::unique_ptr<Transport> transport);

    // Runs the loop until a stop request (Ctrl-C, SIGTERM; Ctrl-C and
    // Ctrl-Break on Windows) has stopped the server and every connection's
    // last handler is done.
    void Run();

    std::unique_ptr<PeerSession> Open(const std::string &name, Peer &peer) override;

    // The instrument the sessions share: the device behind its boundary, the
    // lock, the words last written.
    scpi::Instrument &Shared() { return Hub.Shared(); }

private:
    // Ends an acquisition, stops every transport. The loop then runs out of
    // work and returns, so that no session outlives the instrument.
    void Stop();

    asio::io_context &Io;
    LinkedDevice Device;
    SessionHub Hub;
    std::vector<std::unique_ptr<Transport>> Transports; // last: their sessions go before the instrument
};

} // namespace server
