// SCPI over VXI-11, as VISA opens TCPIP::host::INSTR: the core channel on a
// TCP port of its own (9010 by default), the abort channel on the next one,
// the interrupt channels that clients offer, and the portmapper that clients
// ask first for the core channel's port. Each connection's bytes are cut into
// RPC records (bounded) and handed to the links (Links.h), which answer them.
#pragma once

#include "ConnectionSet.h"
#include "Links.h"
#include "Portmapper.h"
#include "Transport.h"

#include "Asio.h"

#include <memory>
#include <optional>

namespace server::vxi11 {

class Stream;

class Vxi11 final : public Transport {
public:
    // The core channel listens on `core` (port 0: any free port), the abort
    // channel on the next port (any free one after port 0), for at most
    // `most` core-channel connections at once; throws boost::system::system_error
    // when it cannot. With `portmapper`, the core channel is made known to
    // clients on port 111 of the same host.
    Vxi11(asio::io_context &io, Sessions &instrument, const asio::ip::tcp::endpoint &core, unsigned most,
          bool portmapper);
    ~Vxi11() override;

    asio::ip::tcp::endpoint Core() const { return CoreAcceptor.local_endpoint(); }
    asio::ip::tcp::endpoint Abort() const { return AbortAcceptor.local_endpoint(); }

    // Logs the ports listened on, makes the core channel known to the
    // portmapper, and takes connections.
    void Begin() override;
    void Stop() override;

    // A connection has closed.
    void Forget(Stream *stream) { Open.Forget(stream); }

private:
    void Accept(asio::ip::tcp::acceptor &acceptor, asio::steady_timer &retry, bool core);

    asio::ip::tcp::acceptor CoreAcceptor;
    asio::ip::tcp::acceptor AbortAcceptor;
    // One each: a retry of one channel's accept must not cancel the other's.
    asio::steady_timer CoreRetry;
    asio::steady_timer AbortRetry;
    const unsigned Most;
    ConnectionSet<Stream> Open;
    std::optional<Links> Linked;              // after the acceptors: it is told the abort port
    std::unique_ptr<Portmapper> Mapper;  // when asked for
};

} // namespace server::vxi11
