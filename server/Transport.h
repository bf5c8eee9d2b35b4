// What a transport sees of the instrument, and what the server sees of a
// transport. A transport (transports/<name>/) takes its peers' bytes, cuts
// them into complete messages in its own framing, hands each message to the
// peer's session and sends back the session's output; it knows nothing of
// the SCPI language, the device or the other transports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// The instrument's lock as one session sees it.
struct LockState {
    bool Exclusive = false;    // some session holds it exclusively
    std::size_t Holders = 0;   // the sessions that hold it, exclusively or shared
    bool OwnExclusive = false; // this session holds it exclusively
    bool OwnShared = false;    // this session shares it
};

// A transport's side of one peer, as the instrument calls it back.
class Peer {
public:
    virtual ~Peer() = default;

    // Something the peer's session may be waiting for has happened: the
    // acquisition that a message waits for in *OPC? or *WAI has ended (the
    // session may Continue()), the lock it watches has been freed, or the
    // status byte it watches may have changed. Called on the server's loop,
    // never from within a call to the session itself.
    virtual void Wake() = 0;
};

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
    // A mark in the error queue, and the entries that arrived after it and
    // are still queued, as SYSTem:ERRor? gives them, oldest first.
    virtual std::uint64_t ErrorMark() const = 0;
    virtual std::vector<std::string> ErrorsSince(std::uint64_t mark) const = 0;
    // Whether a message waits in *OPC? or *WAI for the running acquisition.
    // The transport reads no more of the peer's messages meanwhile; the
    // peer is woken when the acquisition ends.
    virtual bool Waiting() const = 0;
    // Goes on with the waiting message once its acquisition is over: gives the
    // output as Execute does, or nothing while it still waits.
    virtual std::string Continue() = 0;
    // The IEEE 488.2 status byte, as *STB? reads it, with what the
    // acquisition did since the last message already in the registers;
    // `repliesUnread`: replies wait in the transport to be read (MAV).
    virtual unsigned StatusByte(bool repliesUnread) = 0;

    // IEEE 488.2 device clear: the messages kept while one waits are dropped
    // and the waiting one abandoned, with its replies; the registers, the
    // error queue, the formats and the lock stay as they are.
    virtual void Clear() = 0;
    // The bus's trigger, as *TRG: an error it meets goes to the queue.
    virtual void Trigger() = 0;

    // The instrument's one lock, exclusively, as SYSTem:LOCK:REQuest? asks
    // for it: true when it is granted (or already this session's). It is
    // granted only while no other session holds the lock in either way.
    virtual bool Lock() = 0;
    // Frees the exclusive lock: false when this session does not hold it.
    virtual bool Unlock() = 0;
    // A share of the lock under `key` (not empty): true when it is granted
    // (or already this session's), which is while no other session holds
    // the lock exclusively and every session that shares it gave the same
    // key. A shared lock keeps the sessions without a share from changing
    // the device, as the exclusive one keeps all others.
    virtual bool LockShared(const std::string &key) = 0;
    // Frees this session's share: false when it has none.
    virtual bool UnlockShared() = 0;
    virtual LockState Locks() const = 0;
    // While on, the peer is woken each time the lock is freed, so that a
    // Lock() that failed may be tried again.
    virtual void WatchLock(bool on) = 0;
    // While on, the peer is woken each time the status byte may have changed
    // by itself (an acquisition has ended), to request service.
    virtual void WatchStatus(bool on) = 0;
};

// The instrument as every transport shares it.
class Sessions {
public:
    virtual ~Sessions() = default;

    // A new session for the peer, named as SYSTem:LOCK:OWNer? names it (its
    // address), that wakes `peer` as Peer::Wake() says. The lock, if the
    // session holds it, is freed with it; `peer` outlives it.
    virtual std::unique_ptr<PeerSession> Open(const std::string &name, Peer &peer) = 0;
};

// A transport as the server drives it, on the server's loop.
class Transport {
public:
    virtual ~Transport() = default;

    // Starts taking peers.
    virtual void Begin() = 0;
    // Takes no more peers and closes every one.
    virtual void Stop() = 0;
};

} // namespace server
