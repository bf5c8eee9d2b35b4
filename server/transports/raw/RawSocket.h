// SCPI over a raw TCP socket (port 5025 by default): each peer's bytes cut
// into LF-terminated messages (scpi::LineAssembler, with its 64 KiB bound),
// each complete message handed to the peer's session, its replies sent in
// order, each in one write.
#pragma once

#include "ConnectionSet.h"
#include "Transport.h"

#include "Asio.h"

#include <memory>

namespace server::raw {

class Connection;

class RawSocket final : public Transport {
public:
    // Listens on the endpoint for at most `most` peers at once; throws
    // boost::system::system_error when it cannot.
    RawSocket(asio::io_context &io, Sessions &instrument, const asio::ip::tcp::endpoint &endpoint, unsigned most);
    ~RawSocket() override;

    asio::ip::tcp::endpoint Local() const { return Acceptor.local_endpoint(); }

    // Logs the address listened on (and a warning when it reaches beyond
    // this machine) and takes connections.
    void Begin() override;
    void Stop() override;

    // A connection has closed.
    void Forget(Connection *connection) { Open.Forget(connection); }

private:
    void Accept();

    Sessions &Instrument;
    asio::ip::tcp::acceptor Acceptor;
    asio::steady_timer Retry;
    ConnectionSet<Connection> Open;
    const unsigned Most;
};

} // namespace server::raw
