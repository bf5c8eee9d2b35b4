// The instrument as every transport shares it: one scpi::Instrument over the
// device, the sessions open on it, and which of their peers to wake when
// something they wait for happens. Everything here runs on the server's loop;
// a wake is posted on it, so a peer is never woken from within a call to a
// session.
#pragma once

#include "Instrument.h"
#include "Transport.h"

#include "Asio.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace server {

class SessionHub final : public Sessions {
public:
    // The loop must outlive the hub and run no more once it is gone.
    SessionHub(asio::io_context &io, scpi::Device &device, scpi::Identity identity);
    ~SessionHub() override;
    SessionHub(const SessionHub &) = delete;
    SessionHub &operator=(const SessionHub &) = delete;

    // Every session goes before the hub.
    std::unique_ptr<PeerSession> Open(const std::string &name, Peer &peer) override;

    // An acquisition has ended, or been stopped: the peers of the sessions
    // waiting in *OPC? or *WAI, and of those watching the status byte, are
    // woken. On the loop, from outside any session's call.
    void AcquisitionEnded();

    scpi::Instrument &Shared() { return Instrument; }

private:
    class Session;
    enum class Event { AcquisitionEnded, LockFreed };
    // Wakes the peers of the open sessions that wait for `event`.
    void Wake(Event event);

    asio::io_context &Io;
    scpi::Instrument Instrument;
    // The open sessions by their serial number, which is never reused: a
    // session opened while others are woken is not taken for one that closed.
    std::map<std::uint64_t, Session *> Live;
    std::uint64_t Opened = 0;
};

} // namespace server
