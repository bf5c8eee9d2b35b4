// SCPI over HiSLIP, as VISA opens TCPIP::host::hislip0::INSTR: one TCP port
// (4880 by default) for both channels of every session. Each connection's
// bytes are cut into messages (Hislip.h), bounded, and handed to the
// sessions (HislipSessions.h), which answer them.
#pragma once

#include "ConnectionSet.h"
#include "HislipSessions.h"
#include "Transport.h"

#include "Asio.h"

#include <optional>

namespace server::hislip {

class HislipStream;

class HislipTransport final : public Transport {
public:
    // Listens on `endpoint` (port 0: any free port) for at most `most`
    // connections at once (each session has two); throws boost::system::system_error
    // when it cannot.
    HislipTransport(asio::io_context &io, Sessions &instrument, const asio::ip::tcp::endpoint &endpoint,
                    unsigned most);
    ~HislipTransport() override;

    asio::ip::tcp::endpoint Local() const { return Acceptor.local_endpoint(); }

    // Logs the port listened on and takes connections.
    void Begin() override;
    void Stop() override;

    // A connection's socket has closed: it counts towards `most` no more.
    void Forget(HislipStream *stream) { Open.Forget(stream); }

private:
    void Accept();

    asio::ip::tcp::acceptor Acceptor;
    asio::steady_timer Retry;
    const unsigned Most;
    ConnectionSet<HislipStream> Open;
    HislipSessions Paired;
};

} // namespace server::hislip
