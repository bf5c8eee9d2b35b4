// What a transport sees of the instrument, and what the server sees of a
// transport. A transport (transports/<name>/) takes its peers' bytes, cuts
// them into complete messages in its own framing, hands each message to the
// peer's session and sends back the session's output; it knows nothing of
// the SCPI language, the device or the other transports.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace server {

// One peer's session with the instrument: its parser state, error queue,
// status registers and formats. Used by one thread at a time.
class PeerSession {
public:
    virtual ~PeerSession() = default;

    // Runs one complete program message (without its terminator) and gives
    // the session's output: the replies of its queries joined by ';' in one
    // line ending in LF, or nothing when it asked nothing. A message that
    // comes while the session waits is kept and run after the one that waits.
    virtual std::string Execute(std::string_view message) = 0;
    // The transport cut a message that was too long for it: -363.
    virtual void InputOverrun() = 0;
    // Whether a message waits in *OPC? or *WAI for the running acquisition.
    // The transport reads no more of the peer's messages meanwhile.
    virtual bool Waiting() const = 0;
    // Goes on with the waiting message once its acquisition is over: gives the
    // output as Execute does, or nothing while it still waits.
    virtual std::string Continue() = 0;
    // The IEEE 488.2 status byte, as *STB? reads it.
    virtual unsigned StatusByte() const = 0;
};

// The instrument as every transport shares it.
class Sessions {
public:
    virtual ~Sessions() = default;

    // A new session for the peer, named as SYSTem:LOCK:OWNer? names it (its
    // address). The lock, if the session holds it, is freed with it.
    virtual std::unique_ptr<PeerSession> Open(const std::string &peer) = 0;
    // A message has been run: it may have ended the wait of another session,
    // of this transport or another (ABORt, *RST).
    virtual void Ran() = 0;
};

// A transport as the server drives it, on the server's loop.
class Transport {
public:
    virtual ~Transport() = default;

    // Starts taking peers.
    virtual void Begin() = 0;
    // Every session of this transport waiting for an acquisition that is
    // over goes on.
    virtual void ResumeWaiting() = 0;
    // Takes no more peers and closes every one.
    virtual void Stop() = 0;
};

} // namespace server
