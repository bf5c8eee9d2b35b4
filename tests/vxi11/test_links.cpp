// VXI-11's procedures as a client meets them: calls built as records, their
// replies decoded, over the server's own session hub and the fake device.
// Nothing here has a socket; the waits run on an io_context that each row
// drives by hand.
#include "FakeDevice.h"
#include "Links.h"
#include "Rpc.h"
#include "SessionHub.h"

#include <doctest/doctest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace server::vxi11;

namespace {

// Feeds hand-built RPC calls to the link layer and decodes what comes back, with clients sharing
// one hub and one fake device. A call goes through Bench::Call into Linked.Receive; its reply
// lands in the client's Sent, and Take removes it, oldest first, checking the call's number. A
// call that has to wait leaves Sent empty until the loop is run, an abort comes or something else
// ends the wait, so each case decides when time passes. Replies have to be taken in the order they
// came, or Take meets the wrong number.
class FakeInterrupt final : public InterruptChannel {
public:
    explicit FakeInterrupt(std::vector<std::string> &calls) : Calls(calls) {}
    void Send(std::string record) override { Calls.push_back(std::move(record)); }

private:
    // The channel is handed over and may be destroyed by its new owner, so the calls are kept in
    // the test's vector, which has to outlive it.
    std::vector<std::string> &Calls;
};

struct FakeClient final : Client {
    // The default is the same name as that of Bench's A. The lock's owner is reported by name, so
    // the two cannot be told apart there.
    explicit FakeClient(std::string name = "127.0.0.1:40000") : Peer(std::move(name)) {}

    void Send(std::string record) override { Sent.push_back(std::move(record)); }
    const std::string &Name() const override { return Peer; }
    void Idle() override { ++Idles; }
    void Close(const std::string &why) override { ClosedWhy = why; }
    // Keeps the callback instead of calling it, which leaves the channel half open: the test sees
    // that no reply has gone out yet and then calls Opening itself.
    void OpenInterrupt(std::uint16_t port, std::function<void(std::unique_ptr<InterruptChannel>)> done) override
    {
        InterruptPort = port;
        Opening = std::move(done);
    }

    std::string Peer;
    std::vector<std::string> Sent;
    int Idles = 0;
    std::string ClosedWhy;
    std::uint16_t InterruptPort = 0;
    std::function<void(std::unique_ptr<InterruptChannel>)> Opening;
};

// A reply's record, its results left to read.
struct Reply {
    std::string Body;
    rpc::XdrReader Results{std::string_view()};
};

constexpr std::uint16_t AbortPort = 9011;

// Members are built from the top down and destroyed from the bottom up: the hub needs the loop and
// the device, and Linked needs the hub, so their order matters. LastXid is shared by the clients
// and the abort channel, so no two calls made through one Bench carry the same number.
struct Bench {
    asio::io_context Io;
    testing::FakeDevice Device;
    server::SessionHub Hub{Io, Device, {"Model", "1.0"}};
    Links Linked{Io, Hub, AbortPort};
    FakeClient A{"127.0.0.1:40000"};
    FakeClient B{"127.0.0.1:40001"};
    std::uint32_t LastXid = 0;

    Bench()
    {
        Linked.Open(A);
        Linked.Open(B);
    }
    // Runs while Linked and the clients still exist. A case may have closed A already, so Close
    // has to bear a second call for one connection.
    ~Bench()
    {
        Linked.Close(A);
        Linked.Close(B);
    }

    // Strips the four-byte record mark: the top bit says last fragment, the other 31 give the
    // length. A body of 40 bytes has the mark 0x80000028. The checks thus ask for the record
    // whole, in one fragment.
    static std::string Body(const std::string &record)
    {
        REQUIRE(record.size() >= 4);
        // Each char goes through uint8_t first, since a signed char of 0x80 would widen to
        // 0xFFFFFF80 and spoil the upper bytes.
        const auto mark = (std::uint32_t(std::uint8_t(record[0])) << 24) | (std::uint32_t(std::uint8_t(record[1])) << 16)
            | (std::uint32_t(std::uint8_t(record[2])) << 8) | std::uint32_t(std::uint8_t(record[3]));
        CHECK((mark & 0x80000000U) != 0);
        CHECK((mark & 0x7FFFFFFFU) == record.size() - 4);
        return record.substr(4);
    }

    // Sends a call of the core channel (or `program`), its arguments written by `arguments`.
    std::uint32_t Call(FakeClient &client, std::uint32_t procedure, const std::function<void(rpc::XdrWriter &)> &arguments,
                       std::uint32_t program = CoreProgram, std::uint32_t version = ProgramVersion)
    {
        rpc::XdrWriter out;
        rpc::BeginCall(out, {++LastXid, program, version, procedure});
        if (arguments)
            arguments(out);
        Linked.Receive(client, out.Datagram());
        return LastXid;
    }

    // The client's first reply not yet taken, which must be the accepted,
    // successful reply to `xid`; nothing when none has come.
    std::optional<Reply> Take(FakeClient &client, std::uint32_t xid)
    {
        if (client.Sent.empty())
            return std::nullopt;
        Reply reply;
        reply.Body = Body(client.Sent.front());
        client.Sent.erase(client.Sent.begin());
        reply.Results = rpc::XdrReader(reply.Body);
        REQUIRE(rpc::ReadSuccessReply(reply.Results, xid));
        return reply;
    }

    // Runs what is posted on the loop: wakes, a lock freed.
    void Settle()
    {
        // A loop that ran out of work counts as stopped, and poll() would return at once without
        // this. poll() runs only what is ready, so a timeout still ahead does not fire.
        Io.restart();
        Io.poll();
    }
    void RunFor(int milliseconds)
    {
        Io.restart();
        Io.run_for(std::chrono::milliseconds(milliseconds));
    }

    struct Created {
        std::int32_t Error, Link;
        std::uint32_t AbortPort, MostReceive;
    };
    std::optional<Created> CreateLink(FakeClient &client, const std::string &device = "inst0", bool lock = false,
                                      std::uint32_t lockTimeout = 0)
    {
        const std::uint32_t xid = Call(client, procedure::CreateLink, [&](rpc::XdrWriter &out) {
            out.I32(7); // clientId
            out.Bool(lock);
            out.U32(lockTimeout);
            out.String(device);
        });
        return Created_(client, xid);
    }
    // Apart from CreateLink so that a call which waited for the lock can be decoded when its reply
    // comes.
    std::optional<Created> Created_(FakeClient &client, std::uint32_t xid)
    {
        std::optional<Reply> reply = Take(client, xid);
        if (!reply)
            return std::nullopt;
        Created created{};
        created.Error = reply->Results.I32();
        created.Link = reply->Results.I32();
        created.AbortPort = reply->Results.U32();
        created.MostReceive = reply->Results.U32();
        return created;
    }
    std::int32_t Link(FakeClient &client)
    {
        const std::optional<Created> created = CreateLink(client);
        REQUIRE(created);
        REQUIRE(created->Error == 0);
        return created->Link;
    }

    // Sends without taking the reply, for a write that has to queue behind a waiting read.
    std::uint32_t SendWrite(FakeClient &client, std::int32_t link, const std::string &data, bool end = true,
                            std::uint32_t ioTimeout = 1000)
    {
        return Call(client, procedure::DeviceWrite, [&](rpc::XdrWriter &out) {
            out.I32(link);
            out.U32(ioTimeout);
            out.U32(0);
            out.I32(end ? flag::End : 0);
            out.Opaque(data);
        });
    }
    std::int32_t Write(FakeClient &client, std::int32_t link, const std::string &data, bool end = true)
    {
        const std::uint32_t xid = SendWrite(client, link, data, end);
        std::optional<Reply> reply = Take(client, xid);
        REQUIRE(reply);
        const std::int32_t error = reply->Results.I32();
        CHECK(reply->Results.U32() == (error == 0 ? data.size() : 0));
        return error;
    }

    struct Read {
        std::int32_t Error, Reason;
        std::string Data;
    };
    // A negative termChar means none: the flag stays clear and 0 fills the field. The default
    // timeout of 0 asks for no wait.
    std::uint32_t SendRead(FakeClient &client, std::int32_t link, std::uint32_t size = 4096, std::uint32_t ioTimeout = 0,
                           int termChar = -1)
    {
        return Call(client, procedure::DeviceRead, [&](rpc::XdrWriter &out) {
            out.I32(link);
            out.U32(size);
            out.U32(ioTimeout);
            out.U32(0);
            out.I32(termChar >= 0 ? flag::TermCharSet : 0);
            out.I32(termChar >= 0 ? termChar : 0);
        });
    }
    std::optional<Read> ReadReply(FakeClient &client, std::uint32_t xid)
    {
        std::optional<Reply> reply = Take(client, xid);
        if (!reply)
            return std::nullopt;
        Read read;
        read.Error = reply->Results.I32();
        read.Reason = reply->Results.I32();
        read.Data = std::string(reply->Results.Opaque(1 << 24));
        return read;
    }
    Read ReadNow(FakeClient &client, std::int32_t link, std::uint32_t size = 4096, int termChar = -1)
    {
        const std::optional<Read> read = ReadReply(client, SendRead(client, link, size, 0, termChar));
        REQUIRE(read);
        return *read;
    }
    // A query's whole reply.
    std::string Query(FakeClient &client, std::int32_t link, const std::string &message)
    {
        // Both the LF and the write's END end the message here, yet one reply is expected: a
        // second would be left for the next read.
        REQUIRE(Write(client, link, message + "\n") == 0);
        const Read read = ReadNow(client, link);
        CHECK(read.Error == 0);
        CHECK(read.Reason == reason::End);
        return read.Data;
    }

    // A procedure whose results are one Device_Error.
    std::optional<std::int32_t> ErrorOf(FakeClient &client, std::uint32_t xid)
    {
        std::optional<Reply> reply = Take(client, xid);
        if (!reply)
            return std::nullopt;
        return reply->Results.I32();
    }
    std::uint32_t SendLock(FakeClient &client, std::int32_t link, bool wait, std::uint32_t lockTimeout)
    {
        return Call(client, procedure::DeviceLock, [&](rpc::XdrWriter &out) {
            out.I32(link);
            out.I32(wait ? flag::WaitLock : 0);
            out.U32(lockTimeout);
        });
    }
    std::uint32_t SendLinkOnly(FakeClient &client, std::uint32_t procedure, std::int32_t link)
    {
        return Call(client, procedure, [&](rpc::XdrWriter &out) { out.I32(link); });
    }
    // The arguments that device_clear, device_trigger, device_readstb and others share: link,
    // flags, lock timeout, I/O timeout. All but the link are 0, so no wait is asked for.
    std::uint32_t SendGeneric(FakeClient &client, std::uint32_t procedure, std::int32_t link)
    {
        return Call(client, procedure, [&](rpc::XdrWriter &out) {
            out.I32(link);
            out.I32(0);
            out.U32(0);
            out.U32(0);
        });
    }
    std::int32_t Generic(FakeClient &client, std::uint32_t procedure, std::int32_t link)
    {
        const std::optional<std::int32_t> error = ErrorOf(client, SendGeneric(client, procedure, link));
        REQUIRE(error);
        return *error;
    }

    // The abort channel's device_abort; the abort reply's error.
    std::int32_t Abort(std::int32_t link)
    {
        rpc::XdrWriter out;
        rpc::BeginCall(out, {++LastXid, AbortProgram, ProgramVersion, procedure::DeviceAbort});
        out.I32(link);
        // The abort channel answers by the return value and is given no client: the link's number
        // alone says which wait to end.
        const std::optional<std::string> record = Linked.ReceiveAbort(out.Datagram());
        REQUIRE(record);
        const std::string body = Body(*record);
        rpc::XdrReader reader(body);
        REQUIRE(rpc::ReadSuccessReply(reader, LastXid));
        return reader.I32();
    }

    // Runs the fake device's acquisition to its end, as the sampler would,
    // and tells the hub.
    void EndAcquisition()
    {
        // One tick for each point ends an acquisition just begun. The hub is told of it by the
        // next call, and what that posts on the loop is run by Settle().
        Device.Tick(int(Device.Points()));
        Hub.AcquisitionEnded();
        Settle();
    }
};

} // namespace

TEST_CASE("create_link opens the one device, inst0, and tells the channel's bounds")
{
    struct Row {
        const char *Device;
        std::int32_t Error;
    };
    const Row rows[] = {{"inst0", error::None}, {"INST0", error::None}, {"inst1", error::DeviceNotAccessible},
                        {"", error::DeviceNotAccessible}, {"gpib0,1", error::DeviceNotAccessible}};
    Bench bench;
    for (const Row &row : rows) {
        CAPTURE(row.Device);
        const auto created = bench.CreateLink(bench.A, row.Device);
        REQUIRE(created);
        CHECK(created->Error == row.Error);
        CHECK(created->AbortPort == AbortPort);
        CHECK(created->MostReceive == MostReceive);
        // A refused link gets the number 0, so 0 must not be the number of a link that was made.
        CHECK((created->Link != 0) == (row.Error == error::None));
    }
    CHECK(bench.Linked.Count() == 2);
}

TEST_CASE("links are bounded per connection and in all, and destroyed links free their place")
{
    Bench bench;
    std::vector<std::int32_t> links;
    for (std::size_t i = 0; i < MostLinksPerConnection; ++i)
        links.push_back(bench.Link(bench.A));
    CHECK(bench.CreateLink(bench.A)->Error == error::OutOfResources);
    CHECK(bench.Generic(bench.A, procedure::DeviceRemote, links[0]) == error::None);
    CHECK(*bench.ErrorOf(bench.A, bench.SendLinkOnly(bench.A, procedure::DestroyLink, links[0])) == error::None);
    CHECK(*bench.ErrorOf(bench.A, bench.SendLinkOnly(bench.A, procedure::DestroyLink, links[0])) == error::InvalidLink);
    CHECK(bench.Generic(bench.A, procedure::DeviceRemote, links[0]) == error::InvalidLink);
    CHECK(bench.CreateLink(bench.A)->Error == error::None);
    // Another connection's link is not this one's to use, nor to end.
    CHECK(bench.Generic(bench.B, procedure::DeviceLocal, links[1]) == error::InvalidLink);
    const std::size_t count = bench.Linked.Count();
    // A stranger's destroy has to fail without effect: the count stays and A can still use the
    // link.
    CHECK(*bench.ErrorOf(bench.B, bench.SendLinkOnly(bench.B, procedure::DestroyLink, links[1])) == error::InvalidLink);
    CHECK(bench.Linked.Count() == count);
    CHECK(bench.Generic(bench.A, procedure::DeviceLocal, links[1]) == error::None);

    // Held by pointer so that the clients stay where they are while the vector grows; Links was
    // given references to them.
    std::vector<std::unique_ptr<FakeClient>> more;
    std::size_t made = MostLinksPerConnection;
    while (made < MostLinks) {
        // Opens a new connection whenever the last is full. With bounds of 4 and 12, say, clients
        // would be opened at 4 and at 8.
        if (made % MostLinksPerConnection == 0) {
            more.push_back(std::make_unique<FakeClient>());
            bench.Linked.Open(*more.back());
        }
        bench.Link(*more.back());
        ++made;
    }
    // B has no link of its own, so it is the bound over all connections that refuses it.
    CHECK(bench.CreateLink(bench.B)->Error == error::OutOfResources);
    bench.Linked.Close(bench.A); // its links go with it
    CHECK(bench.CreateLink(bench.B)->Error == error::None);
    // These clients are destroyed before the bench is, so they are closed while they still exist.
    for (const auto &client : more)
        bench.Linked.Close(*client);
}

TEST_CASE("a write runs each message its LF or its END ends, and a read gives the reply")
{
    Bench bench;
    const std::int32_t link = bench.Link(bench.A);
    // doctest runs the case anew from the top for each subcase, so every one starts with a fresh
    // bench and its own identity to compare with.
    const std::string identity = bench.Query(bench.A, link, "*IDN?");
    CHECK(identity.rfind("OstrelTest,Model,", 0) == 0);
    CHECK(identity.back() == '\n');

    SUBCASE("END alone ends a message, across writes")
    {
        CHECK(bench.Write(bench.A, link, "*ID", false) == 0);
        CHECK(bench.A.Sent.empty());
        CHECK(bench.Write(bench.A, link, "N?", true) == 0);
        CHECK(bench.ReadNow(bench.A, link).Data == identity);
    }
    SUBCASE("an LF within a write ends a message: two replies, each its own END")
    {
        // Three messages: the first sets a value and gives no reply, the second is ended by its
        // LF, the third by END. Each read stops at its own reply's end instead of running the two
        // together.
        CHECK(bench.Write(bench.A, link, "*ESE 4\n*ESE?\n*SRE?", true) == 0);
        CHECK(bench.ReadNow(bench.A, link).Data == "4\n");
        CHECK(bench.ReadNow(bench.A, link).Data == "0\n");
    }
    SUBCASE("a reply read in pieces: requestSize, then termChar")
    {
        CHECK(bench.Write(bench.A, link, "DIG:DATA?\n") == 0);
        // The whole reply is 255,4660 and an LF. Two bytes give 25, the next read stops after the
        // comma with the 5 before it, and the last finds no comma in 4660 and goes to the end.
        const Bench::Read first = bench.ReadNow(bench.A, link, 2);
        CHECK(first.Data == "25");
        CHECK(first.Reason == reason::RequestCount);
        const Bench::Read second = bench.ReadNow(bench.A, link, 100, ',');
        CHECK(second.Data == "5,");
        CHECK(second.Reason == reason::TermChar);
        const Bench::Read rest = bench.ReadNow(bench.A, link, 100, ',');
        CHECK(rest.Data == "4660\n");
        CHECK(rest.Reason == reason::End);
    }
    SUBCASE("device_clear drops the reply not read and the message not ended")
    {
        CHECK(bench.Write(bench.A, link, "*IDN?\n*ID", false) == 0);
        CHECK(bench.Generic(bench.A, procedure::DeviceClear, link) == error::None);
        CHECK(bench.Write(bench.A, link, "*STB?", true) == 0);
        // Had the old reply stayed, it would be read here; had *ID stayed, the query would have
        // become *ID*STB?. The 0 also shows that no message was left available.
        CHECK(bench.ReadNow(bench.A, link).Data == "0\n");
    }
    SUBCASE("a message beyond the bound is an input overrun")
    {
        const std::string part(MostReceive, 'A');
        // Two writes of the largest size without an end pass the bound of one message. The writes
        // themselves succeed; the overrun is found in the error queue, once the empty write with
        // END has closed the message.
        for (int i = 0; i < 2; ++i)
            CHECK(bench.Write(bench.A, link, part, false) == 0);
        CHECK(bench.Write(bench.A, link, "", true) == 0);
        CHECK(bench.Query(bench.A, link, "SYST:ERR?") == "-363,\"Input buffer overrun\"\n");
    }
}

TEST_CASE("a read with nothing to give waits for its reply, up to io_timeout")
{
    Bench bench;
    const std::int32_t link = bench.Link(bench.A);

    SUBCASE("nothing comes: I/O timeout")
    {
        // The wait is 20 ms, and the loop gets up to 300 ms for it to run out, which leaves room
        // on a slow machine.
        const std::uint32_t xid = bench.SendRead(bench.A, link, 100, 20);
        CHECK(bench.Linked.Busy(bench.A));
        bench.RunFor(300);
        const auto read = bench.ReadReply(bench.A, xid);
        REQUIRE(read);
        CHECK(read->Error == error::IoTimeout);
        CHECK(read->Data.empty());
        CHECK(bench.A.Idles == 1);
    }
    SUBCASE("*OPC? answers when the acquisition ends; a write meanwhile waits behind it")
    {
        CHECK(bench.Write(bench.A, link, "ACQ:POIN 3;:INIT;*OPC?\n") == 0);
        const std::uint32_t read = bench.SendRead(bench.A, link, 100, 60000);
        // This write must not overtake the read before it on the same connection, although its
        // query does not depend on the acquisition.
        const std::uint32_t write = bench.SendWrite(bench.A, link, "*STB?\n");
        bench.Settle();
        CHECK(bench.A.Sent.empty());
        // Another connection goes on meanwhile.
        const std::int32_t other = bench.Link(bench.B);
        CHECK(bench.Query(bench.B, other, "ACQ:COUN?").back() == '\n');
        bench.EndAcquisition();
        // Take goes by arrival, so this also checks that the read is answered before the write.
        const auto opc = bench.ReadReply(bench.A, read);
        REQUIRE(opc);
        CHECK(opc->Data == "1\n");
        REQUIRE(bench.ErrorOf(bench.A, write) == error::None);
        CHECK(bench.ReadNow(bench.A, link).Data.back() == '\n');
    }
    SUBCASE("device_abort on the abort channel ends the wait")
    {
        const std::uint32_t xid = bench.SendRead(bench.A, link, 100, 60000);
        CHECK(bench.Abort(link) == error::None);
        const auto read = bench.ReadReply(bench.A, xid);
        REQUIRE(read);
        CHECK(read->Error == error::Abort);
        CHECK(bench.Abort(link + 100) == error::InvalidLink);
    }
}

TEST_CASE("the lock is the one SYSTem:LOCK takes, waited for up to lock_timeout")
{
    Bench bench;
    const std::int32_t a = bench.Link(bench.A);
    const std::int32_t b = bench.Link(bench.B);
    // Taken with device_lock, yet seen by B's SCPI query below under A's name: both ways lead to
    // one lock.
    CHECK(*bench.ErrorOf(bench.A, bench.SendLock(bench.A, a, false, 0)) == error::None);
    CHECK(bench.Query(bench.B, b, "SYST:LOCK:OWN?") == "\"127.0.0.1:40000\"\n");
    CHECK(*bench.ErrorOf(bench.B, bench.SendLock(bench.B, b, false, 0)) == error::DeviceLocked);
    CHECK(*bench.ErrorOf(bench.B, bench.SendLinkOnly(bench.B, procedure::DeviceUnlock, b)) == error::NoLockHeld);
    // The holder's lock keeps the other link from changing the device.
    CHECK(bench.Write(bench.B, b, "DIG:DATA #H00FF\n") == 0);
    // The write above was still answered without error, as its bytes were taken; the refusal has
    // to be looked for in the error queue.
    CHECK(bench.Query(bench.B, b, "SYST:ERR?").rfind("-221,", 0) == 0);

    SUBCASE("waitlock: granted once the holder unlocks")
    {
        const std::uint32_t xid = bench.SendLock(bench.B, b, true, 60000);
        bench.Settle();
        CHECK(bench.B.Sent.empty());
        CHECK(*bench.ErrorOf(bench.A, bench.SendLinkOnly(bench.A, procedure::DeviceUnlock, a)) == error::None);
        // The grant is posted to the loop, so B has its reply only after this.
        bench.Settle();
        CHECK(bench.ErrorOf(bench.B, xid) == error::None);
        CHECK(bench.Query(bench.A, a, "SYST:LOCK:OWN?") == "\"127.0.0.1:40001\"\n");
    }
    SUBCASE("waitlock: not granted in lock_timeout")
    {
        const std::uint32_t xid = bench.SendLock(bench.B, b, true, 20);
        bench.RunFor(300);
        CHECK(bench.ErrorOf(bench.B, xid) == error::DeviceLocked);
    }
    SUBCASE("waitlock: ended by device_abort")
    {
        const std::uint32_t xid = bench.SendLock(bench.B, b, true, 60000);
        CHECK(bench.Abort(b) == error::None);
        CHECK(bench.ErrorOf(bench.B, xid) == error::Abort);
    }
    SUBCASE("the holder's connection closes: the lock is free")
    {
        const std::uint32_t xid = bench.SendLock(bench.B, b, true, 60000);
        bench.Linked.Close(bench.A);
        bench.Settle();
        CHECK(bench.ErrorOf(bench.B, xid) == error::None);
    }
    SUBCASE("create_link with lockDevice waits for the lock, and fails without it")
    {
        FakeClient c;
        bench.Linked.Open(c);
        const auto refused = bench.CreateLink(c, "inst0", true, 0);
        REQUIRE(refused);
        CHECK(refused->Error == error::DeviceLocked);
        CHECK(refused->Link == 0);
        // Built by hand, because CreateLink would not give back the call's number, which is needed
        // to take the late reply.
        const std::uint32_t xid = bench.Call(c, procedure::CreateLink, [](rpc::XdrWriter &out) {
            out.I32(1);
            out.Bool(true);
            out.U32(60000);
            out.String("inst0");
        });
        CHECK(c.Sent.empty());
        // The waiting link already holds a place beside a and b; the refused one left none.
        CHECK(bench.Linked.Count() == 3);
        CHECK(*bench.ErrorOf(bench.A, bench.SendLinkOnly(bench.A, procedure::DeviceUnlock, a)) == error::None);
        bench.Settle();
        const auto created = bench.Created_(c, xid);
        REQUIRE(created);
        CHECK(created->Error == error::None);
        CHECK(bench.Query(c, created->Link, "SYST:LOCK:OWN?") == "\"127.0.0.1:40000\"\n"); // c's default name
        bench.Linked.Close(c);
    }
}

TEST_CASE("the status byte, the trigger, and service requests on the interrupt channel")
{
    Bench bench;
    const std::int32_t link = bench.Link(bench.A);

    // The reply has two results, the error and then the status byte. Asking does not consume a
    // waiting reply.
    const auto readStb = [&] {
        const std::uint32_t xid = bench.SendGeneric(bench.A, procedure::DeviceReadStb, link);
        auto reply = bench.Take(bench.A, xid);
        REQUIRE(reply);
        CHECK(reply->Results.I32() == error::None);
        return reply->Results.U32();
    };
    CHECK(bench.Write(bench.A, link, "NOT:A:COMMAND\n") == 0);
    CHECK((readStb() & 0x04) != 0); // the error queue holds one
    // A reply not yet read is a message available.
    CHECK(bench.Write(bench.A, link, "*CLS;*IDN?\n") == 0);
    // Equal, not masked: *CLS emptied the error queue, so the bit for a waiting message stands
    // alone.
    CHECK(readStb() == 0x10);
    bench.ReadNow(bench.A, link);
    CHECK(readStb() == 0);

    // device_trigger starts an acquisition as INITiate does.
    CHECK(bench.Write(bench.A, link, "*CLS;:ACQ:POIN 2\n") == 0);
    CHECK(bench.Generic(bench.A, procedure::DeviceTrigger, link) == error::None);
    CHECK(bench.Device.Acquisition().Running);
    bench.EndAcquisition();

    const auto createChannel = [&](std::int32_t family) {
        return bench.Call(bench.A, procedure::CreateInterruptChannel, [&](rpc::XdrWriter &out) {
            out.U32(0x0A000001); // a host address, which the channel does not follow
            out.U32(5000);
            out.U32(InterruptProgram);
            out.U32(ProgramVersion);
            out.I32(family);
        });
    };
    CHECK(bench.ErrorOf(bench.A, createChannel(1)) == error::NotSupported); // UDP
    const std::uint32_t xid = createChannel(0);
    CHECK(bench.A.Sent.empty());
    CHECK(bench.A.InterruptPort == 5000);
    std::vector<std::string> calls;
    bench.A.Opening(std::make_unique<FakeInterrupt>(calls));
    CHECK(bench.ErrorOf(bench.A, xid) == error::None);
    CHECK(bench.ErrorOf(bench.A, createChannel(0)) == error::ChannelAlreadyEstablished);

    CHECK(*bench.ErrorOf(bench.A, bench.Call(bench.A, procedure::DeviceEnableSrq, [&](rpc::XdrWriter &out) {
        out.I32(link);
        out.Bool(true);
        out.Opaque("handle-1");
    })) == error::None);
    // *OPC sets bit 0 of the event register when the acquisition ends; *ESE 1 passes it to bit 5
    // of the status byte, and *SRE 32, which is bit 5, turns that into a service request. Until
    // the end nothing is sent.
    CHECK(bench.Write(bench.A, link, "*ESE 1;*SRE 32;:INIT;*OPC\n") == 0);
    CHECK(calls.empty());
    bench.EndAcquisition();
    REQUIRE(calls.size() == 1);
    const std::string body = Bench::Body(calls[0]);
    rpc::XdrReader call(body);
    const rpc::Incoming incoming = rpc::ReadCall(call);
    REQUIRE(incoming.What == rpc::Incoming::Kind::Call);
    CHECK(incoming.Header.Program == InterruptProgram);
    CHECK(incoming.Header.Procedure == procedure::DeviceInterruptSrq);
    // The handle given when requests were enabled comes back unchanged, by which a client can tell
    // the link.
    CHECK(call.Opaque(MostHandle) == "handle-1");
    // Requested once, not again while it stays requested.
    bench.Hub.AcquisitionEnded();
    bench.Settle();
    CHECK(calls.size() == 1);
    CHECK((readStb() & 0x40) != 0);

    CHECK(*bench.ErrorOf(bench.A, bench.Call(bench.A, procedure::DestroyInterruptChannel, {})) == error::None);
    CHECK(*bench.ErrorOf(bench.A, bench.Call(bench.A, procedure::DestroyInterruptChannel, {}))
          == error::ChannelNotEstablished);
}

TEST_CASE("calls the core channel does not take are answered as RPC says")
{
    Bench bench;
    const std::int32_t link = bench.Link(bench.A);

    // Take cannot be used here, as it asks for success. A refusal carries one of two codes: that
    // of a denied call is raised by 100, which keeps it apart from the small accept codes, so 1
    // means no such program and 101 would be a denial over authentication.
    const auto acceptStatus = [&](std::uint32_t xid) -> std::optional<std::uint32_t> {
        if (bench.A.Sent.empty())
            return std::nullopt;
        const std::string body = Bench::Body(bench.A.Sent.front());
        bench.A.Sent.erase(bench.A.Sent.begin());
        rpc::XdrReader reply(body);
        CHECK(reply.U32() == xid);
        CHECK(reply.U32() == 1); // REPLY
        const std::uint32_t replyStatus = reply.U32();
        if (replyStatus == 1)
            return 100 + reply.U32(); // MSG_DENIED: 100 + its reject_stat
        reply.U32();
        reply.Opaque(400); // the verifier
        return reply.U32();
    };
    struct Row {
        const char *What;
        std::uint32_t Program, Version, Procedure;
        std::uint32_t Status; // accept_stat, or 100 + reject_stat
    };
    const Row rows[] = {
        {"the abort program on the core channel", AbortProgram, 1, procedure::DeviceAbort, 1}, // PROG_UNAVAIL
        {"another version", CoreProgram, 2, procedure::CreateLink, 2},                         // PROG_MISMATCH
        {"an unknown procedure", CoreProgram, 1, 99, 3},                                      // PROC_UNAVAIL
        {"device_write's arguments cut short", CoreProgram, 1, procedure::DeviceWrite, 4},    // GARBAGE_ARGS
    };
    for (const Row &row : rows) {
        CAPTURE(row.What);
        // All rows send just a link. The first three are refused for what the header asks;
        // device_write needs four more fields after the link, so there the same bytes are cut
        // short.
        const std::uint32_t xid = bench.Call(bench.A, row.Procedure, [&](rpc::XdrWriter &out) { out.I32(link); },
                                             row.Program, row.Version);
        CHECK(acceptStatus(xid) == row.Status);
    }
    // RPC version 3: denied, RPC_MISMATCH.
    rpc::XdrWriter wrong;
    // In order: number, call, RPC version 3, program, version, procedure, then empty credentials
    // and verifier as a kind and a length each. Written word by word, since BeginCall is given no
    // RPC version.
    for (const std::uint32_t word : {0x77U, 0U, 3U, CoreProgram, 1U, 10U, 0U, 0U, 0U, 0U})
        wrong.U32(word);
    bench.Linked.Receive(bench.A, wrong.Datagram());
    CHECK(acceptStatus(0x77) == 100 + 0);
    // A reply where a call should be: no answer.
    rpc::XdrWriter reply;
    rpc::AcceptSuccess(reply, 5);
    // Answering a reply could set two peers answering each other, so it has to be dropped in
    // silence.
    bench.Linked.Receive(bench.A, reply.Datagram());
    CHECK(bench.A.Sent.empty());

    // device_docmd is not offered.
    const std::uint32_t docmd = bench.Call(bench.A, procedure::DeviceDocmd, [&](rpc::XdrWriter &out) {
        out.I32(link);
        out.I32(0);
        out.U32(0);
        out.U32(0);
        out.I32(0x20000);
        out.Bool(true);
        out.I32(0);
        out.Opaque({});
    });
    CHECK(bench.ErrorOf(bench.A, docmd) == error::NotSupported);
}

TEST_CASE("the replies a connection leaves unread are bounded over all its links")
{
    Bench bench;
    const std::int32_t first = bench.Link(bench.A);
    const std::int32_t second = bench.Link(bench.A);
    const std::int32_t other = bench.Link(bench.B);
    // A million points as a block: 4,000,000 bytes and its header a reply.
    CHECK(bench.Write(bench.A, first, "ACQ:POIN MAX;:INIT\n") == 0);
    bench.EndAcquisition();
    for (const std::int32_t link : {first, second, other})
        CHECK(bench.Write(link == other ? bench.B : bench.A, link, "FORM INT\n") == 0);
    // Four blocks unread, two on each link: within 16 MiB; a fifth passes it.
    for (int i = 0; i < 2; ++i)
        for (const std::int32_t link : {first, second})
            CHECK(bench.Write(bench.A, link, "FETC?\n") == 0);
    CHECK(bench.A.ClosedWhy.empty());
    // 16 MiB is 16,777,216 bytes: four blocks take 16,000,000 and their headers, five would take
    // 20,000,000. The write itself is still answered without error.
    CHECK(bench.Write(bench.A, second, "FETC?\n") == 0);
    CHECK(bench.A.ClosedWhy.rfind("its replies went unread (", 0) == 0);
    // Another connection's replies are its own.
    CHECK(bench.Write(bench.B, other, "FETC?\n") == 0);
    CHECK(bench.B.ClosedWhy.empty());
    // What is read, and what a device clear drops, no longer counts.
    bench.A.ClosedWhy.clear();
    // The fake client only notes that it was to be closed, so its links can still be used here.
    // Both are cleared, since the bound is over them together.
    CHECK(bench.Generic(bench.A, procedure::DeviceClear, first) == error::None);
    CHECK(bench.Generic(bench.A, procedure::DeviceClear, second) == error::None);
    // Four blocks fit again only if the count went back to nothing; one block still counted would
    // make five.
    for (int i = 0; i < 4; ++i)
        CHECK(bench.Write(bench.A, i % 2 == 0 ? first : second, "FETC?\n") == 0);
    CHECK(bench.A.ClosedWhy.empty());
}
