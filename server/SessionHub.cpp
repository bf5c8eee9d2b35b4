#include "SessionHub.h"

#include "Session.h"

#include <utility>
#include <vector>

namespace server {

// A session of the SCPI engine, as a transport sees it, and what its peer
// waits to be woken for.
class SessionHub::Session final : public PeerSession {
public:
    Session(SessionHub &hub, std::uint64_t serial, const std::string &name, Peer &peer)
        : Hub(hub), Serial(serial), Woken(peer), Engine(hub.Instrument, name)
    {
        Hub.Live.emplace(Serial, this);
    }

    ~Session() override { Hub.Live.erase(Serial); }

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    std::string Execute(std::string_view message) override { return Engine.Execute(message); }
    void InputOverrun() override { Engine.InputOverrun(); }
    std::uint64_t ErrorMark() const override { return Engine.ErrorMark(); }
    std::vector<std::string> ErrorsSince(std::uint64_t mark) const override { return Engine.ErrorsSince(mark); }
    bool Waiting() const override { return Engine.Waiting(); }
    std::string Continue() override { return Engine.Continue(); }
    unsigned StatusByte(bool repliesUnread) override { return Engine.StatusByte(repliesUnread); }
    void Clear() override { Engine.Clear(); }
    void Trigger() override { Engine.Trigger(); }
    bool Lock() override { return Engine.Lock(); }
    bool Unlock() override { return Engine.Unlock(); }
    bool LockShared(const std::string &key) override { return Engine.LockShared(key); }
    bool UnlockShared() override { return Engine.UnlockShared(); }
    LockState Locks() const override
    {
        const scpi::Instrument::LockState state = Engine.Locks();
        return {state.Exclusive, state.Holders, state.OwnExclusive, state.OwnShared};
    }
    void WatchLock(bool on) override { WatchingLock = on; }
    void WatchStatus(bool on) override { WatchingStatus = on; }

    // Whether the peer waits to be woken for `event`.
    bool WaitsFor(Event event) const
    {
        return event == Event::LockFreed ? WatchingLock : WatchingStatus || Engine.Waiting();
    }
    void Wake() { Woken.Wake(); }

private:
    SessionHub &Hub;
    const std::uint64_t Serial;
    Peer &Woken;
    bool WatchingLock = false;
    bool WatchingStatus = false;
    scpi::Session Engine; // last: made once the rest is there, and ended first
};

// The lock is freed within a session's call (SYSTem:LOCK:RELease, Unlock) or
// as a session ends: its watchers are woken once that is over.
SessionHub::SessionHub(asio::io_context &io, scpi::Device &device, scpi::Identity identity)
    : Io(io), Instrument(device, std::move(identity), [this] { asio::post(Io, [this] { Wake(Event::LockFreed); }); })
{
}

SessionHub::~SessionHub() = default;

std::unique_ptr<PeerSession> SessionHub::Open(const std::string &name, Peer &peer)
{
    return std::make_unique<Session>(*this, ++Opened, name, peer);
}

void SessionHub::AcquisitionEnded()
{
    Wake(Event::AcquisitionEnded);
}

// Those to wake are chosen first: a peer woken may run messages that end
// sessions (its own, as its connection closes) or open others.
void SessionHub::Wake(Event event)
{
    std::vector<std::uint64_t> chosen;
    for (const auto &[serial, session] : Live)
        if (session->WaitsFor(event))
            chosen.push_back(serial);
    for (const std::uint64_t serial : chosen) {
        const auto found = Live.find(serial);
        if (found != Live.end())
            found->second->Wake();
    }
}

} // namespace server
