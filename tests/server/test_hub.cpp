// The session hub: which peers it wakes, and when. An acquisition's end wakes
// the peers whose sessions wait in *OPC? or *WAI or watch the status byte; a
// freed lock wakes those that watch the lock; every wake comes on the loop,
// never from within a call to a session; a session that ends meanwhile is not
// woken.
#include "FakeDevice.h"
#include "SessionHub.h"

#include <doctest/doctest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A peer that counts its wakes and does what the test asks on each.
struct CountingPeer final : server::Peer {
    int Wakes = 0;
    std::function<void()> OnWake;

    void Wake() override
    {
        ++Wakes;
        if (OnWake)
            OnWake();
    }
};

struct Hub {
    asio::io_context Io; // first: it outlives the hub, and its handlers left are never run
    testing::FakeDevice Device;
    server::SessionHub Sessions{Io, Device, {"KavroUSB", "1.0.0"}};
    CountingPeer Peers[4];
    std::unique_ptr<server::PeerSession> Open[4];

    Hub()
    {
        for (int i = 0; i < 4; ++i)
            Open[i] = Sessions.Open("127.0.0.1:4000" + std::to_string(i), Peers[i]);
    }

    // Runs what was posted on the loop; gives how many handlers ran.
    std::size_t Poll()
    {
        Io.restart();
        return Io.poll();
    }

    // Each peer's count of wakes, "0 1 0 0".
    std::string Wakes() const
    {
        std::string wakes;
        for (const CountingPeer &peer : Peers)
            wakes += (wakes.empty() ? "" : " ") + std::to_string(peer.Wakes);
        return wakes;
    }
};

} // namespace

TEST_CASE("an acquisition's end wakes only the sessions that wait for it or watch the status byte")
{
    Hub hub;
    std::string continued, status;
    hub.Peers[0].OnWake = [&] { continued += hub.Open[0]->Continue(); };
    hub.Peers[2].OnWake = [&] { status += std::to_string(hub.Open[2]->StatusByte(false)) + ' '; };
    // 0 waits in *OPC?, 1 is idle, 2 watches its status byte, 3 watches the lock.
    CHECK(hub.Open[0]->Execute("ACQ:POIN 2;:INIT;*OPC?;:ACQ:COUN?").empty());
    CHECK(hub.Open[1]->Execute("*ESE 1;*SRE 32;*OPC").empty());
    hub.Open[2]->WatchStatus(true);
    CHECK(hub.Open[2]->Execute("*ESE 1;*SRE 32;*OPC").empty());
    hub.Open[3]->WatchLock(true);
    hub.Device.Tick();
    hub.Sessions.AcquisitionEnded(); // a sample taken, nothing ended: the wait goes on
    CHECK(hub.Wakes() == "1 0 1 0");
    CHECK(continued.empty());
    CHECK(status == "0 ");
    hub.Device.Tick();
    hub.Sessions.AcquisitionEnded();
    CHECK(hub.Wakes() == "2 0 2 0");
    CHECK(continued == "1;2\n");
    CHECK(status == "0 96 "); // its *OPC completed, and requests service
    CHECK(hub.Open[1]->StatusByte(false) == 96);
    // Done waiting, and with the status unwatched, nobody is woken.
    hub.Open[2]->WatchStatus(false);
    hub.Sessions.AcquisitionEnded();
    CHECK(hub.Wakes() == "2 0 2 0");
    CHECK(hub.Poll() == 0); // nothing was posted
}

TEST_CASE("a freed lock wakes its watchers on the loop, never within the call that freed it")
{
    struct Case {
        std::string Name;
        std::function<void(Hub &)> Free;
    };
    for (const Case &c : std::vector<Case>{
             {"SYSTem:LOCK:RELease", [](Hub &hub) { CHECK(hub.Open[0]->Execute("SYST:LOCK:REL").empty()); }},
             {"Unlock", [](Hub &hub) { CHECK(hub.Open[0]->Unlock()); }},
             {"its holder's end", [](Hub &hub) { hub.Open[0].reset(); }},
         }) {
        CAPTURE(c.Name);
        Hub hub;
        REQUIRE(hub.Open[0]->Lock());
        CHECK_FALSE(hub.Open[1]->Lock());
        CHECK_FALSE(hub.Open[2]->Lock());
        hub.Open[1]->WatchLock(true);
        hub.Open[2]->WatchLock(true);
        hub.Open[2]->WatchLock(false);
        hub.Open[3]->WatchStatus(true);
        bool granted = false;
        hub.Peers[1].OnWake = [&] { granted = hub.Open[1]->Lock(); };
        // Not freed: a session that does not hold it, a lock still held.
        CHECK_FALSE(hub.Open[1]->Unlock());
        CHECK(hub.Open[0]->Execute("SYST:LOCK:REQ?") == "1\n");
        hub.Poll();
        CHECK(hub.Wakes() == "0 0 0 0");
        c.Free(hub);
        CHECK(hub.Wakes() == "0 0 0 0");
        hub.Poll();
        CHECK(hub.Wakes() == "0 1 0 0");
        CHECK(granted);
        CHECK(hub.Sessions.Shared().LockOwner() == "127.0.0.1:40001");
    }
}

TEST_CASE("a session that ends while others are woken is not woken; one opened meanwhile is not either")
{
    Hub hub;
    CountingPeer late;
    std::unique_ptr<server::PeerSession> opened;
    // The first woken ends the second and opens another, which waits too.
    hub.Peers[0].OnWake = [&] {
        hub.Open[1].reset();
        opened = hub.Sessions.Open("127.0.0.1:40010", late);
        opened->WatchStatus(true);
    };
    for (int i = 0; i < 3; ++i)
        hub.Open[i]->WatchStatus(true);
    hub.Sessions.AcquisitionEnded();
    CHECK(hub.Wakes() == "1 0 1 0");
    CHECK(late.Wakes == 0);
    hub.Peers[0].OnWake = nullptr;
    hub.Sessions.AcquisitionEnded();
    CHECK(hub.Wakes() == "2 0 2 0");
    CHECK(late.Wakes == 1);
}
