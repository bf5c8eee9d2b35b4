// HiSLIP's sessions as a client meets them, without sockets: fake channels
// that keep what each was sent, read back as messages, and whether it was
// closed, over the server's session hub and the tests' fake device. A
// channel the sessions close is told to them later, as the transport does;
// the timers run on an io_context driven by hand.
#include "FakeDevice.h"
#include "HislipSessions.h"
#include "SessionHub.h"

#include <doctest/doctest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

using namespace server::hislip;
using hislip::ErrorCode;
using hislip::FatalCode;
using hislip::Message;
using hislip::MessageType;

namespace {

// One connection: every message it was sent, in order, and its close.
class FakeChannel final : public Channel {
public:
    explicit FakeChannel(std::string name) : Peer(std::move(name)) {}

    // Decodes at once what the sessions send. Reader lives as long as the channel, so a part of a
    // message left by one call would show in Buffered() and not be lost between calls. A message
    // after the close is still kept, but counted, and ~Bench fails the test for it.
    void Send(std::string bytes) override
    {
        if (Closed)
            ++SentAfterClose;
        std::vector<Message> messages;
        CHECK(Reader.Feed(bytes, messages));
        CHECK(Reader.Buffered() == 0); // whole messages, never a part of one
        for (Message &message : messages)
            Got.push_back(std::move(message));
    }
    const std::string &Name() const override { return Peer; }
    void Idle() override { ++Idles; }
    // Marks the close and keeps the first reason, since a second close must not hide why the
    // channel went. It does not call back into the sessions: they may be in the middle of their
    // own work here, and Bench::Reap tells them later.
    void Close(const std::string &why) override
    {
        if (!Closed)
            ClosedWhy = why;
        Closed = true;
    }

    // The first message not yet looked at; nothing when none came.
    std::optional<Message> Take()
    {
        if (Got.empty())
            return std::nullopt;
        Message first = std::move(Got.front());
        Got.pop_front();
        return first;
    }
    // The next message, which must be of `type`.
    Message Expect(MessageType type)
    {
        // Takes the message off the queue even when the type is wrong; the REQUIREs then end the
        // test, as the steps after it would read another message than they mean.
        std::optional<Message> next = Take();
        REQUIRE_MESSAGE(next, "no ", hislip::TypeName(std::uint8_t(type)), " came");
        REQUIRE_MESSAGE(next->Type() == type, "came ", hislip::TypeName(next->Head.Type), " instead of ",
                        hislip::TypeName(std::uint8_t(type)), ": ", next->Payload);
        return *next;
    }

    // Built from a port number in Connect, so a failed check can say which connection it was.
    const std::string Peer;
    std::deque<Message> Got;
    int Idles = 0;
    bool Closed = false;
    std::string ClosedWhy;
    int SentAfterClose = 0;
    bool Told = false; // HislipSessions::Close() has been called for it

private:
    // The bound is the largest 64-bit number: the reader must not refuse a payload for its size,
    // as the sizes are what some tests look at.
    hislip::MessageAssembler Reader{~std::uint64_t(0)};
};

// A client's view of one session: two channels it does not own, which live in Bench::Made, and the
// session id that joined them. A default one has null channels until Pair() fills them.
struct Client {
    FakeChannel *Sync = nullptr;
    FakeChannel *Async = nullptr;
    std::uint16_t Id = 0;
    // A whole reply was taken since the last message: the next one says so
    // with RMT-delivered, as a client does.
    bool Delivered = false;

    // Reads the flag and clears it in one step, so one reply is reported as delivered in one
    // message and not again in the next.
    std::uint8_t Rmt()
    {
        const bool delivered = Delivered;
        Delivered = false;
        return delivered ? hislip::RmtDeliveredBit : 0;
    }
};

// A reply as the sync channel got it: its bytes, the message ids it carried,
// and the sizes of its Data and DataEnd messages.
struct Reply {
    std::string Text;
    std::vector<std::uint32_t> Ids;
    std::vector<std::size_t> Pieces;
};

// The order of the members matters, as they are destroyed from the last to the first: the sessions
// go before the channels, the hub and the loop they refer to.
struct Bench {
    asio::io_context Io;
    testing::FakeDevice Device;
    server::SessionHub Hub{Io, Device, {"Model", "1.0"}};
    // A deque, because Connect hands out references and Client keeps pointers: adding at the end
    // of a deque leaves its other elements where they are, while a vector could move them.
    std::deque<FakeChannel> Made; // before the sessions: they outlive them
    HislipSessions Sessions{Io, Hub};
    // Message ids as a client counts them: from 0xFFFFFF00, by two.
    std::uint32_t LastMessageId = 0xFFFFFEFE;

    // Ends each test with the same checks: the channels still open are closed as the transport
    // would close them, nothing was sent to a channel after its close, and no session is left.
    // CHECK is used because a failed REQUIRE throws, and an exception leaving a destructor ends
    // the program.
    ~Bench()
    {
        for (FakeChannel &channel : Made) {
            if (!channel.Told)
                Sessions.Close(channel);
            CHECK_MESSAGE(channel.SentAfterClose == 0, channel.Peer, " was sent messages after its close");
        }
        CHECK(Sessions.Count() == 0);
    }

    FakeChannel &Connect()
    {
        FakeChannel &channel = Made.emplace_back("127.0.0.1:" + std::to_string(40000 + Made.size()));
        Sessions.Open(channel);
        return channel;
    }
    void Send(FakeChannel &channel, MessageType type, std::uint8_t control = 0, std::uint32_t parameter = 0,
              const std::string &payload = {})
    {
        REQUIRE_FALSE(channel.Closed); // the transport reads nothing more from a closed connection
        // The header's length is taken from the payload, as the assembler would deliver it, so the
        // sessions see whole and consistent messages here. Malformed streams reach them through
        // Lost() instead.
        Sessions.Receive(channel, Message{{std::uint8_t(type), control, parameter, payload.size()}, payload});
    }
    // Sends a program message, with RMT-delivered when a reply was taken
    // since the last one (or the control code given); its message id.
    std::uint32_t Write(Client &client, const std::string &text, MessageType type = MessageType::DataEnd,
                        std::optional<std::uint8_t> control = std::nullopt)
    {
        // Counted up before use: 0xFFFFFEFE + 2 makes the first id 0xFFFFFF00. The addition wraps,
        // as unsigned numbers do, so 0xFFFFFFFE is followed by 0. All clients of a bench draw from
        // this one counter.
        LastMessageId += 2;
        // Taken even when `control` replaces it: the flag must be cleared by this message, or a
        // later one would report a reply that lies further back.
        const std::uint8_t rmt = client.Rmt();
        Send(*client.Sync, type, control.value_or(rmt), LastMessageId, text);
        return LastMessageId;
    }

    // Tells the sessions of the channels closed since, as the transport's
    // posted close does.
    void Reap()
    {
        // Told is set before the call, so a channel is reported once. Closing one channel makes
        // the sessions close its partner. A partner further on in Made is met in this same pass;
        // one before it, as a sync channel whose async channel went, waits for the next Reap or
        // for ~Bench.
        for (FakeChannel &channel : Made)
            if (channel.Closed && !channel.Told) {
                channel.Told = true;
                Sessions.Close(channel);
            }
    }
    // Runs what is posted on the loop (wakes, a lock freed), then the closes.
    void Settle()
    {
        // An io_context that ran out of work stays stopped, and poll() would then return without
        // running anything; restart() has to come first. The closes are told last because the
        // handlers run by poll() may close channels.
        Io.restart();
        Io.poll();
        Reap();
    }
    // Runs the loop until nothing is left to wait for, timers included; a
    // timer that would keep it longer than the longest wait here fails.
    void RunUntilIdle()
    {
        // The wait is in real time and limited to the pairing time plus two seconds. stopped() is
        // true when the loop ran out of work, and false when the limit ended it with a timer still
        // pending.
        Io.restart();
        Io.run_for(Pairing + std::chrono::seconds(2));
        CHECK_MESSAGE(Io.stopped(), "the loop still had something to wait for");
        Reap();
    }

    // Initialize with `subAddress` and client version `version` on a new
    // connection: its response, or nothing when the connection was refused.
    std::optional<Message> Initialize(FakeChannel &sync, const std::string &subAddress = SubAddress,
                                      std::uint16_t version = hislip::ProtocolVersion)
    {
        // The version goes in the upper half and the vendor in the lower, where 'Z' << 8 | 'B' is
        // 0x5A42.
        Send(sync, MessageType::Initialize, 0, hislip::InitializeParameter(version, 'Z' << 8 | 'B'), subAddress);
        // Takes the answer off the channel, a FatalError too, so after a refusal a test can look
        // at Closed and ClosedWhy but no longer at the message. The answer is there without
        // running the loop.
        std::optional<Message> answer = sync.Take();
        REQUIRE(answer);
        if (answer->Type() == MessageType::FatalError)
            return std::nullopt;
        REQUIRE(answer->Type() == MessageType::InitializeResponse);
        return answer;
    }
    // A new session, both channels open.
    Client Pair()
    {
        // Opens a session in the order the protocol asks for: Initialize on the first connection
        // gives the session id in the lower half of the response's parameter, and AsyncInitialize
        // names that id on the second connection. Any step that fails ends the test, except a
        // wrong vendor id, which is noted and passed.
        Client client;
        client.Sync = &Connect();
        const std::optional<Message> response = Initialize(*client.Sync);
        REQUIRE(response);
        client.Id = hislip::LowHalf(response->Head.Parameter);
        client.Async = &Connect();
        Send(*client.Async, MessageType::AsyncInitialize, 0, client.Id);
        CHECK(client.Async->Expect(MessageType::AsyncInitializeResponse).Head.Parameter == VendorId);
        return client;
    }

    // The next whole reply on the sync channel: Data messages, then a
    // DataEnd. `interrupted`: an Interrupted before it is passed over, for
    // a client that sent messages before it took the replies before them.
    std::optional<Reply> Next(Client &client, bool interrupted = false)
    {
        // Puts one reply together from its pieces. An Interrupted is passed over before the first
        // piece and at no other place: between two pieces it fails the test. Delivered is set at
        // the DataEnd, so a reply not wholly taken is not reported as delivered.
        Reply reply;
        while (std::optional<Message> message = client.Sync->Take()) {
            if (interrupted && reply.Ids.empty() && message->Type() == MessageType::Interrupted)
                continue;
            REQUIRE_MESSAGE((message->Type() == MessageType::Data || message->Type() == MessageType::DataEnd),
                            "the sync channel was sent ", std::string(hislip::TypeName(message->Head.Type)));
            reply.Text += message->Payload;
            reply.Ids.push_back(message->Head.Parameter);
            reply.Pieces.push_back(message->Payload.size());
            if (message->Type() == MessageType::DataEnd) {
                client.Delivered = true;
                return reply;
            }
        }
        // The channel ran dry. With no piece taken there was no reply, which is a fair answer;
        // with some taken, the reply lost its end.
        REQUIRE_MESSAGE(reply.Ids.empty(), "a reply without its DataEnd");
        return std::nullopt;
    }
    // The reply to `id`, which must have come: each of its messages with that id.
    std::string ReplyTo(Client &client, std::uint32_t id, bool interrupted = false)
    {
        // Checks the id on all pieces and not on the first alone, since a reply cut in several
        // messages must carry it in each of them.
        const std::optional<Reply> reply = Next(client, interrupted);
        REQUIRE_MESSAGE(reply, "no reply to message ", id);
        for (const std::uint32_t carried : reply->Ids)
            CHECK(carried == id);
        return reply->Text;
    }
    // For queries that answer at once: Write runs the message inside Receive, and the reply is
    // read straight after it without running the loop. A query that waits, such as *OPC? during an
    // acquisition, would fail here for want of a reply.
    std::string Query(Client &client, const std::string &text)
    {
        return ReplyTo(client, Write(client, text));
    }

    // The status byte as AsyncStatusQuery gives it, with or without the
    // client's RMT-delivered bit.
    unsigned StatusByte(Client &client, bool delivered = false)
    {
        // The query itself now reports the delivery, so the next Write must not do so again.
        // Without `delivered` the flag is left as it is, and the next Write carries it.
        if (delivered)
            client.Delivered = false;
        Send(*client.Async, MessageType::AsyncStatusQuery, delivered ? hislip::RmtDeliveredBit : 0);
        return client.Async->Expect(MessageType::AsyncStatusResponse).Head.Control;
    }
    void MostPayload(Client &client, std::uint64_t size)
    {
        // The sizes go both ways: the client's is sent, and the answer must hold the server's own,
        // whatever the client asked. The constant is written with its namespace because this
        // method's name hides it.
        Send(*client.Async, MessageType::AsyncMaximumMessageSize, 0, 0, hislip::SizePayload(size));
        CHECK(hislip::ReadSizePayload(client.Async->Expect(MessageType::AsyncMaximumMessageSizeResponse).Payload)
              == server::hislip::MostPayload);
    }

    // Runs the fake device's acquisition to its end, as the sampler would,
    // and tells the hub.
    void EndAcquisition()
    {
        // Ticks the device by all its points at once, then tells the hub, as the device does not
        // do that here. Settle runs what the hub posted, such as the sessions that waited in *OPC?
        // or *WAI going on.
        Device.Tick(int(Device.Points()));
        Hub.AcquisitionEnded();
        Settle();
    }
};

// The channel's next message is FatalError with `code` and a reason, and the
// channel was closed after it.
void CheckFatal(FakeChannel &channel, FatalCode code)
{
    // The reason is compared with the one the channel was closed with, so the client is told the
    // same as the server's side. The last check makes the FatalError the final message.
    const Message fatal = channel.Expect(MessageType::FatalError);
    CHECK(int(fatal.Head.Control) == int(code));
    CHECK_FALSE(fatal.Payload.empty());
    CHECK(channel.Closed);
    CHECK(channel.ClosedWhy == fatal.Payload);
    CHECK(channel.Got.empty());
}

// Bit 4 of the status byte, message available.
constexpr unsigned Mav = 0x10;

} // namespace

TEST_CASE("Initialize opens a session for hislip0 in any case, and refuses any other sub-address")
{
    struct Row {
        std::string SubAddress;
        bool Served;
    };
    // The refused names lie close to the served one: a letter less, a digit or a space more, and
    // eight bytes whose last is a NUL, given with its length because a plain literal would end
    // before it. A comparison that stops at a NUL or at seven characters would let some of them
    // through.
    const Row rows[] = {
        {"hislip0", true},   {"HISLIP0", true},   {"HiSlIp0", true},      {"hislip1", false},
        {"", false},         {"inst0", false},    {"hislip", false},      {"hislip0 ", false},
        {"hislip00", false}, {std::string("hislip0\0", 8), false},        {std::string(70000, 'h'), false},
    };
    Bench bench;
    std::vector<std::uint16_t> ids;
    for (const Row &row : rows) {
        // Shortened for the report, as one row's name is 70000 bytes long.
        CAPTURE(row.SubAddress.substr(0, 20));
        FakeChannel &sync = bench.Connect();
        const std::size_t before = bench.Sessions.Count();
        const std::optional<Message> response = bench.Initialize(sync, row.SubAddress);
        CHECK(response.has_value() == row.Served);
        if (row.Served) {
            CHECK_FALSE(sync.Closed);
            CHECK(bench.Sessions.Count() == before + 1);
            const std::uint16_t id = hislip::LowHalf(response->Head.Parameter);
            CHECK(id != 0);
            // The sessions of the earlier rows are still open, waiting for their async channels,
            // so their ids are all in use at the same time.
            for (const std::uint16_t other : ids)
                CHECK(id != other); // every session its own id
            ids.push_back(id);
        } else {
            CHECK(sync.Closed);
            CHECK(sync.ClosedWhy.size() < 200); // the reason quotes no more than a part of a long name
            // A refusal leaves no session behind, not even before the loop runs and the close is
            // told.
            CHECK(bench.Sessions.Count() == before);
        }
        bench.Settle();
    }
}

TEST_CASE("Initialize answers with the lower of the client's version and the server's")
{
    struct Row {
        std::uint16_t Client, Agreed;
    };
    // Versions are compared as whole 16-bit numbers: 0x0101 is below 0x0200 and comes back
    // unchanged, while 0x0201 and 0xFFFF come down to 0x0200.
    const Row rows[] = {{0x0100, 0x0100}, {0x0101, 0x0101}, {0x0200, 0x0200},
                        {0x0201, 0x0200}, {0x0300, 0x0200}, {0xFFFF, 0x0200}};
    Bench bench;
    for (const Row &row : rows) {
        CAPTURE(row.Client);
        FakeChannel &sync = bench.Connect();
        const std::optional<Message> response = bench.Initialize(sync, SubAddress, row.Client);
        REQUIRE(response);
        CHECK(hislip::HighHalf(response->Head.Parameter) == row.Agreed);
        CHECK(response->Payload.empty());
    }
}

TEST_CASE("AsyncInitialize opens the async channel of a session that waits for it, once")
{
    Bench bench;
    // Three sessions in three states: one with both channels, one waiting for its async channel,
    // and one that is gone. The rows below ask for the first and the last and for ids that were
    // not given out; the waiting one is kept for the end.
    Client client = bench.Pair();
    FakeChannel &waiting = bench.Connect();
    const std::uint16_t open = hislip::LowHalf(bench.Initialize(waiting)->Head.Parameter);
    FakeChannel &gone = bench.Connect();
    const std::uint16_t closed = hislip::LowHalf(bench.Initialize(gone)->Head.Parameter);
    bench.Sessions.Close(gone); // as the transport tells a connection that went
    // Close() was called by hand just above, so the channel is marked as told; Reap or ~Bench
    // would otherwise report it a second time.
    gone.Told = true;
    CHECK(bench.Sessions.Count() == 2);

    struct Row {
        std::string What;
        std::uint32_t Session;
    };
    const Row rows[] = {
        {"a session that was never opened", std::uint32_t(open + 100)},
        {"session 0", 0},
        {"a session whose sync channel closed", closed},
        {"a session that has its async channel", client.Id},
    };
    for (const Row &row : rows) {
        CAPTURE(row.What);
        FakeChannel &async = bench.Connect();
        bench.Send(async, MessageType::AsyncInitialize, 0, row.Session);
        // The connection that asked is lost, not the session it named.
        CheckFatal(async, FatalCode::InvalidInitialization);
        bench.Settle();
    }
    // The sessions refused a channel go on as they were.
    CHECK_FALSE(client.Async->Closed);
    CHECK(bench.Query(client, "*IDN?").rfind("OstrelTest,Model,", 0) == 0);
    // The query reports the *IDN? reply as delivered, which clears the message-available bit and
    // leaves 0.
    CHECK(bench.StatusByte(client, true) == 0);
    CHECK(bench.Sessions.Count() == 2);
    // The session left waiting since the start still takes its channel, so the four refusals
    // neither used it up nor closed it.
    FakeChannel &async = bench.Connect();
    bench.Send(async, MessageType::AsyncInitialize, 0, open);
    CHECK(async.Expect(MessageType::AsyncInitializeResponse).Head.Parameter == VendorId);
    CHECK_FALSE(waiting.Closed);
}

TEST_CASE("a message before its session has both channels loses the connection")
{
    struct Row {
        std::string What;
        MessageType Type;
        bool Initialized; // the sync channel has had its Initialize
        FatalCode Code;
    };
    // The code tells how far the connection had come: without an Initialize it is
    // InvalidInitialization whatever the type, a vendor's included; after it, with the async
    // channel missing, it is ChannelsNotEstablished.
    const Row rows[] = {
        {"Data first", MessageType::Data, false, FatalCode::InvalidInitialization},
        {"DataEnd first", MessageType::DataEnd, false, FatalCode::InvalidInitialization},
        {"Trigger first", MessageType::Trigger, false, FatalCode::InvalidInitialization},
        {"AsyncStatusQuery first", MessageType::AsyncStatusQuery, false, FatalCode::InvalidInitialization},
        {"DeviceClearComplete first", MessageType::DeviceClearComplete, false, FatalCode::InvalidInitialization},
        {"a vendor's own message first", MessageType(200), false, FatalCode::InvalidInitialization},
        {"InitializeResponse first", MessageType::InitializeResponse, false, FatalCode::InvalidInitialization},
        {"Data before AsyncInitialize", MessageType::Data, true, FatalCode::ChannelsNotEstablished},
        {"DataEnd before AsyncInitialize", MessageType::DataEnd, true, FatalCode::ChannelsNotEstablished},
        {"Trigger before AsyncInitialize", MessageType::Trigger, true, FatalCode::ChannelsNotEstablished},
    };
    for (const Row &row : rows) {
        CAPTURE(row.What);
        // A bench for each row, so that the counts of sessions and of writes start from nothing.
        Bench bench;
        FakeChannel &channel = bench.Connect();
        if (row.Initialized)
            REQUIRE(bench.Initialize(channel));
        // The payload is a query that a working session would answer; CheckFatal finds the
        // FatalError first and nothing behind it, so it was not run.
        bench.Send(channel, row.Type, 0, 0, "*IDN?\n");
        CheckFatal(channel, row.Code);
        bench.Settle();
        CHECK(bench.Sessions.Count() == 0);
        CHECK(bench.Device.Written.empty());
    }
}

TEST_CASE("a sync channel whose async channel does not open in time is closed")
{
    Bench bench;
    Client paired = bench.Pair();
    FakeChannel &alone = bench.Connect();
    REQUIRE(bench.Initialize(alone));
    FakeChannel &left = bench.Connect(); // goes before its time is up
    REQUIRE(bench.Initialize(left));
    // Called by the test, this marks the channel closed with an empty reason. The sessions hear of
    // it in Settle's Reap, well before the pairing time is up, and must drop the wait with the
    // session.
    left.Close({});
    bench.Settle();
    // Only the pairing's time is waited for, nothing longer.
    bench.RunUntilIdle();
    CheckFatal(alone, FatalCode::ChannelsNotEstablished);
    // Had its timer outlived the session, `left` would have been sent a FatalError, as `alone`
    // was.
    CHECK(left.Got.empty());
    CHECK(bench.Sessions.Count() == 1);
    CHECK_FALSE(paired.Sync->Closed);
    CHECK(bench.Query(paired, "*IDN?").back() == '\n');
}

TEST_CASE("Data and DataEnd: each LF or END ends a message, and replies carry its message id")
{
    Bench bench;
    Client client = bench.Pair();
    const std::string identity = bench.Query(client, "*IDN?");
    REQUIRE(identity.rfind("OstrelTest,Model,", 0) == 0);
    REQUIRE(identity.back() == '\n');

    SUBCASE("message ids of every kind are echoed as they came")
    {
        // The ids include 0, odd numbers, and numbers with the top bit set, so a reply must copy
        // the id and not count or check it. They go through Send because Write picks ids of its
        // own.
        for (const std::uint32_t id : {0U, 1U, 0x7FFFFFFFU, 0x80000001U, 0xFFFFFF00U, 0xFFFFFFFEU}) {
            CAPTURE(id);
            bench.Send(*client.Sync, MessageType::DataEnd, client.Rmt(), id, "*IDN?");
            CHECK(bench.ReplyTo(client, id) == identity);
        }
    }
    SUBCASE("a message over several Data messages runs at its DataEnd, with the last one's id")
    {
        // The three pieces "*I", "DN" and "?" make one *IDN?. Nothing may come after the first
        // two, and the reply carries the id of the DataEnd, not that of the message that began the
        // text.
        bench.Write(client, "*I", MessageType::Data);
        bench.Write(client, "DN", MessageType::Data);
        CHECK(client.Sync->Got.empty());
        const std::uint32_t last = bench.Write(client, "?");
        CHECK(bench.ReplyTo(client, last) == identity);
    }
    SUBCASE("an LF inside a payload ends a message: a reply for each, with the payload's id")
    {
        struct Row {
            std::string What;
            MessageType Type;
            std::string Payload;
            std::vector<std::string> Replies;
        };
        // The rows build on each other and must stay in order. The first sets the enable register
        // to 4, which the later *ESE? replies show. The third leaves "*ES" waiting, and the fourth
        // completes it with "E?". The sixth ends in LF, so the empty DataEnd after it has nothing
        // left to end.
        const std::vector<Row> rows{
            {"two queries and a command in DataEnd", MessageType::DataEnd, "*ESE 4\n*ESE?\n*SRE?",
             {"4\n", "0\n"}},
            {"Data ending in LF runs its message at once", MessageType::Data, "*ESE?\n", {"4\n"}},
            {"Data with two messages and the start of a third", MessageType::Data, "*ESE?\n*SRE?\n*ES", {"4\n", "0\n"}},
            {"DataEnd ends the third", MessageType::DataEnd, "E?", {"4\n"}},
            {"an LF at the end of DataEnd ends one message, not two", MessageType::DataEnd, "*ESE?\n", {"4\n"}},
            {"DataEnd alone after Data ending in LF runs nothing", MessageType::Data, "*ESE 4\n", {}},
            {"an empty DataEnd runs nothing", MessageType::DataEnd, "", {}},
        };
        for (const Row &row : rows) {
            CAPTURE(row.What);
            const std::uint32_t id = bench.Write(client, row.Payload, row.Type);
            for (const std::string &expected : row.Replies)
                CHECK(bench.ReplyTo(client, id) == expected);
            CHECK(client.Sync->Got.empty());
        }
        // An empty or half message run by mistake could leave an error in the queue; an empty
        // queue shows that the pieces were joined as meant.
        CHECK(bench.Query(client, "SYST:ERR?") == "0,\"No error\"\n");
    }
    SUBCASE("a message longer than a line may be is an input overrun, and the next one runs")
    {
        // Three parts of 32 KiB make 96 KiB without an LF, more than a line may hold. The empty
        // DataEnd afterwards ends the overlong message, so that the text after it begins a new
        // one.
        const std::string part(32 * 1024, 'A');
        for (int i = 0; i < 3; ++i)
            bench.Write(client, part, MessageType::Data);
        bench.Write(client, "");
        CHECK(client.Sync->Got.empty());
        // The overrun gives no reply of its own. It is found in the error queue, as one entry for
        // the whole message.
        CHECK(bench.Query(client, "SYST:ERR?") == "-363,\"Input buffer overrun\"\n");
        CHECK(bench.Query(client, "*IDN?") == identity);
    }
    SUBCASE("replies are cut to the client's AsyncMaximumMessageSize")
    {
        const std::size_t length = identity.size();
        struct Row {
            std::string What;
            std::uint64_t Most;
            std::vector<std::size_t> Pieces;
        };
        // The pieces follow from the reply's length: with 41 bytes, half is 20, and the reply
        // comes as 20, 20 and 1. An even length gives two equal pieces and no empty DataEnd behind
        // them. The row of one byte stands last because the check after the loop relies on the
        // bound it leaves.
        const std::vector<Row> rows{
            {"the reply's own length: one DataEnd", length, {length}},
            {"one byte less: Data, then a DataEnd of one byte", length - 1, {length - 1, 1}},
            {"half: two pieces, the DataEnd as long as the Data", length / 2,
             length % 2 == 0 ? std::vector<std::size_t>{length / 2, length / 2}
                             : std::vector<std::size_t>{length / 2, length / 2, 1}},
            {"far more than the reply", std::uint64_t(1) << 40, {length}},
            {"zero: taken as one byte", 0, std::vector<std::size_t>(length, 1)},
            {"one byte", 1, std::vector<std::size_t>(length, 1)},
        };
        for (const Row &row : rows) {
            CAPTURE(row.What);
            // Sent before the query, as the bound applies to replies made after it.
            bench.MostPayload(client, row.Most);
            const std::uint32_t id = bench.Write(client, "*IDN?");
            const std::optional<Reply> reply = bench.Next(client);
            REQUIRE(reply);
            CHECK(reply->Text == identity);
            CHECK(reply->Pieces == row.Pieces);
            for (const std::uint32_t carried : reply->Ids)
                CHECK(carried == id);
        }
        // A size that is not eight bytes: Error, and the bound stays.
        bench.Send(*client.Async, MessageType::AsyncMaximumMessageSize, 0, 0, "1234");
        // The refusal comes on the async channel, where the size was sent, and is an Error that
        // leaves the session open.
        CHECK(int(client.Async->Expect(MessageType::Error).Head.Control) == int(ErrorCode::Unidentified));
        CHECK_FALSE(client.Async->Closed);
        bench.Write(client, "*IDN?");
        // The bound is still the one byte of the last row, so the reply comes in as many pieces as
        // it has bytes.
        CHECK(bench.Next(client)->Pieces.size() == identity.size());
    }
    SUBCASE("a reply longer than the server's own bound is cut to it")
    {
        // The client allows 2 to the 40th bytes, far above the server's own bound, so it is the
        // server's that cuts the reply.
        bench.MostPayload(client, std::uint64_t(1) << 40);
        // The longest acquisition, run to its end by the next line, gives a reply long enough to
        // need several pieces.
        bench.Write(client, "ACQ:POIN MAX;:INIT");
        bench.EndAcquisition();
        bench.Write(client, "FORM INT");
        CHECK(client.Sync->Got.empty());
        const std::uint32_t id = bench.Write(client, "FETC?");
        const std::optional<Reply> reply = bench.Next(client);
        REQUIRE(reply);
        // At least three pieces, so two or more of them must be full ones; with fewer, the loop
        // below would prove little.
        REQUIRE(reply->Pieces.size() > 2);
        for (std::size_t i = 0; i + 1 < reply->Pieces.size(); ++i)
            CHECK(reply->Pieces[i] == server::hislip::MostPayload);
        CHECK(reply->Pieces.back() <= server::hislip::MostPayload);
        // The data comes as a block that starts with "#", and the LF ends the reply once, after
        // the last piece and not after each.
        CHECK(reply->Text.rfind("#", 0) == 0);
        CHECK(reply->Text.back() == '\n');
        CHECK(reply->Ids.front() == id);
        CHECK(reply->Ids.back() == id);
    }
}

TEST_CASE("AsyncStatusQuery's message-available bit: set by a reply, cleared once the client delivered it")
{
    struct Row {
        std::string What;
        bool Clears;
    };
    // The loop picks its action from the words of What: "without" turns the bit off, and the first
    // word names the message to send. Changing a row's text can change what it tests.
    const Row rows[] = {
        {"AsyncStatusQuery with RMT-delivered", true}, {"AsyncStatusQuery without it", false},
        {"DataEnd with RMT-delivered", true},          {"Data with RMT-delivered", true},
        {"Trigger with RMT-delivered", true},          {"a device clear", true},
    };
    for (const Row &row : rows) {
        CAPTURE(row.What);
        Bench bench;
        Client client = bench.Pair();
        CHECK(bench.StatusByte(client) == 0);
        // The control code is given as 0 here and below, so that no message reports a delivery
        // before the step under test does.
        bench.Write(client, "*ESE 0", MessageType::DataEnd, 0); // a command: no reply, no MAV
        CHECK(bench.StatusByte(client) == 0);
        bench.Write(client, "*IDN?", MessageType::DataEnd, 0);
        CHECK(bench.StatusByte(client) == Mav);
        CHECK(bench.StatusByte(client) == Mav); // asking does not clear it
        // Taking the reply tells the server nothing; the bit stays until a message says that it
        // was delivered.
        REQUIRE(bench.Next(client));

        const std::string what = row.What;
        const std::uint8_t rmt = what.find("without") == std::string::npos ? hislip::RmtDeliveredBit : 0;
        if (what.rfind("AsyncStatusQuery", 0) == 0) {
            CHECK(bench.StatusByte(client, rmt != 0) == (row.Clears ? 0U : Mav));
        } else {
            // DataEnd is looked for before Data, because a text that starts with "DataEnd" starts
            // with "Data" as well.
            if (what.rfind("DataEnd", 0) == 0)
                bench.Write(client, "*ESE 0", MessageType::DataEnd, rmt);
            else if (what.rfind("Data", 0) == 0)
                bench.Write(client, "*ESE 0\n", MessageType::Data, rmt);
            else if (what.rfind("Trigger", 0) == 0)
                bench.Write(client, "", MessageType::Trigger, rmt);
            else {
                // The whole clear is made, on both channels, and neither of its messages carries
                // the delivered bit: the clear itself drops the bit.
                bench.Send(*client.Async, MessageType::AsyncDeviceClear);
                client.Async->Expect(MessageType::AsyncDeviceClearAcknowledge);
                bench.Send(*client.Sync, MessageType::DeviceClearComplete);
                client.Sync->Expect(MessageType::DeviceClearAcknowledge);
            }
            // Masked, because the bit is what the row is about and other bits of the status byte
            // are not.
            CHECK((bench.StatusByte(client) & Mav) == (row.Clears ? 0U : Mav));
        }
        // A new reply sets it again.
        bench.Query(client, "*ESE?");
        CHECK((bench.StatusByte(client) & Mav) == Mav);
        bench.Settle();
    }
}

TEST_CASE("device clear: acknowledged on both channels, sync messages dropped until DeviceClearComplete")
{
    Bench bench;
    Client client = bench.Pair();
    Client other = bench.Pair();

    SUBCASE("the message not yet ended and those sent during the clear are dropped")
    {
        // The LF ends "*ESE 4", which runs at once; "*ID" stays behind as the start of a message
        // that the clear must drop.
        bench.Write(client, "*ESE 4\n*ID", MessageType::Data);
        bench.Send(*client.Async, MessageType::AsyncDeviceClear);
        const Message acknowledged = client.Async->Expect(MessageType::AsyncDeviceClearAcknowledge);
        CHECK(acknowledged.Payload.empty());
        for (const MessageType type : {MessageType::Data, MessageType::DataEnd, MessageType::Trigger}) {
            CAPTURE(std::string(hislip::TypeName(std::uint8_t(type))));
            // Had one of these run, the register would read 32 later and an identity would stand
            // on the sync channel.
            bench.Write(client, "*ESE 32\n*IDN?\n", type);
            CHECK(client.Sync->Got.empty());
        }
        CHECK_FALSE(bench.Device.Acquisition().Running); // the Trigger too
        bench.Send(*client.Sync, MessageType::DeviceClearComplete);
        client.Sync->Expect(MessageType::DeviceClearAcknowledge);
        CHECK(client.Sync->Got.empty());
        // What came before the clear stays done, what came during it was not.
        bench.Write(client, "N?"); // not the rest of "*ID", which went with the clear
        CHECK(client.Sync->Got.empty());
        CHECK(bench.Query(client, "SYST:ERR?").rfind("-113,", 0) == 0);
        // 4 is from before the clear and 32 was sent during it, so the reply tells which of the
        // two ran.
        CHECK(bench.Query(client, "*ESE?") == "4\n");
        CHECK(bench.Query(client, "SYST:ERR?") == "0,\"No error\"\n");
        // The other session knows nothing of it.
        CHECK(bench.Query(other, "*IDN?").back() == '\n');
    }
    SUBCASE("a clear during *OPC? abandons it and the messages kept behind it")
    {
        // *OPC? waits for the three points, and the two messages after it are kept behind it,
        // which makes the session busy.
        bench.Write(client, "ACQ:POIN 3;:INIT;*OPC?");
        bench.Write(client, "*ESE 1");
        bench.Write(client, "*ESE?");
        CHECK(bench.Sessions.Busy(*client.Sync));
        bench.Send(*client.Async, MessageType::AsyncDeviceClear);
        client.Async->Expect(MessageType::AsyncDeviceClearAcknowledge);
        // The sync channel reads again, so that DeviceClearComplete can come.
        CHECK_FALSE(bench.Sessions.Busy(*client.Sync));
        // Idle was called once, which is how the transport learns to read the sync channel again;
        // without that, DeviceClearComplete would stay unread.
        CHECK(client.Sync->Idles == 1);
        bench.Send(*client.Sync, MessageType::DeviceClearComplete);
        client.Sync->Expect(MessageType::DeviceClearAcknowledge);
        bench.EndAcquisition();
        CHECK(client.Sync->Got.empty()); // no "1" for the abandoned *OPC?
        // 0 and not 1: the "*ESE 1" kept behind *OPC? was dropped and did not run when the
        // acquisition ended.
        CHECK(bench.Query(client, "*ESE?") == "0\n");
        CHECK(bench.StatusByte(client, true) == 0);
    }
    SUBCASE("DeviceClearComplete alone clears too")
    {
        bench.Write(client, "*ID", MessageType::Data);
        bench.Send(*client.Sync, MessageType::DeviceClearComplete);
        client.Sync->Expect(MessageType::DeviceClearAcknowledge);
        // Had "*ID" been kept, the text would read "*ID*ESE?" and bring no such reply.
        CHECK(bench.Query(client, "*ESE?") == "0\n");
    }
}

TEST_CASE("a message waiting in *OPC? keeps the later ones, which run after it in order")
{
    Bench bench;
    Client client = bench.Pair();
    Client other = bench.Pair();
    // Three points keep the acquisition going until EndAcquisition, so the *OPC? has to wait.
    const std::uint32_t opc = bench.Write(client, "ACQ:POIN 3;:INIT;*OPC?");
    CHECK_FALSE(bench.Sessions.Busy(*client.Sync)); // it waits, but nothing waits behind it yet
    // Four messages queue up behind the wait. Of them "*ESE 8;*ESE?" replies 8, "*ESE 16" has no
    // reply, and "*I" with "DN?" make one *IDN? that replies under the second one's id.
    const std::uint32_t first = bench.Write(client, "*ESE 8;*ESE?");
    const std::uint32_t command = bench.Write(client, "*ESE 16");
    const std::uint32_t second = bench.Write(client, "*I", MessageType::Data);
    const std::uint32_t third = bench.Write(client, "DN?");
    (void)command;
    (void)second;
    // Running the loop must change nothing while the acquisition is still on.
    bench.Settle();
    CHECK(bench.Sessions.Busy(*client.Sync));
    CHECK(client.Sync->Got.empty());
    CHECK(client.Sync->Idles == 0);
    // Another session goes on meanwhile, and the status byte is answered.
    CHECK(bench.Query(other, "*ESE?") == "0\n");
    // No reply has been sent yet, so the message-available bit is off although queries are
    // waiting.
    CHECK(bench.StatusByte(client) == 0);

    bench.EndAcquisition();
    // Sent before the replies ahead of them were taken, each may be marked
    // Interrupted before its reply.
    CHECK(bench.ReplyTo(client, opc) == "1\n");
    CHECK(bench.ReplyTo(client, first, true) == "8\n");
    CHECK(bench.ReplyTo(client, third, true).rfind("OstrelTest,", 0) == 0);
    CHECK(client.Sync->Got.empty());
    CHECK_FALSE(bench.Sessions.Busy(*client.Sync));
    // Told once, when the kept messages had all run, and not after each of them.
    CHECK(client.Sync->Idles == 1);
    // The kept "*ESE 16" ran after the "*ESE 8" before it, so the later value stands.
    CHECK(bench.Query(client, "*ESE?") == "16\n");
    // Busy is false for what is no session's sync channel.
    CHECK_FALSE(bench.Sessions.Busy(*client.Async));
    FakeChannel &stranger = bench.Connect();
    CHECK_FALSE(bench.Sessions.Busy(stranger));
}

TEST_CASE("a message that does not belong on its channel is an Error, or a FatalError that closes it")
{
    struct Row {
        std::string What;
        bool OnSync;
        MessageType Type;
        std::optional<ErrorCode> Error; // nothing: FatalError
        FatalCode Fatal;
    };
    // Where a row names an ErrorCode, its FatalCode is left empty and is not read. Types 128 to
    // 255 have an error of their own, UnrecognizedVendorMessage; the other misplaced types, a
    // server's own messages among them, give UnrecognizedMessageType.
    const Row rows[] = {
        {"AsyncStatusQuery on the sync channel", true, MessageType::AsyncStatusQuery,
         ErrorCode::UnrecognizedMessageType, {}},
        {"AsyncDeviceClear on the sync channel", true, MessageType::AsyncDeviceClear,
         ErrorCode::UnrecognizedMessageType, {}},
        {"AsyncMaximumMessageSize on the sync channel", true, MessageType::AsyncMaximumMessageSize,
         ErrorCode::UnrecognizedMessageType, {}},
        {"AsyncRemoteLocalControl on the sync channel", true, MessageType::AsyncRemoteLocalControl,
         ErrorCode::UnrecognizedMessageType, {}},
        {"a server's InitializeResponse from the client", true, MessageType::InitializeResponse,
         ErrorCode::UnrecognizedMessageType, {}},
        {"GetDescriptors on the sync channel", true, MessageType::GetDescriptors,
         ErrorCode::UnrecognizedMessageType, {}},
        {"StartTls on the sync channel", true, MessageType::StartTls, ErrorCode::UnrecognizedMessageType, {}},
        {"the first vendor type on the sync channel", true, MessageType(128), ErrorCode::UnrecognizedVendorMessage,
         {}},
        {"the last vendor type on the sync channel", true, MessageType(255), ErrorCode::UnrecognizedVendorMessage,
         {}},
        {"Data on the async channel", false, MessageType::Data, ErrorCode::UnrecognizedMessageType, {}},
        {"DataEnd on the async channel", false, MessageType::DataEnd, ErrorCode::UnrecognizedMessageType, {}},
        {"Trigger on the async channel", false, MessageType::Trigger, ErrorCode::UnrecognizedMessageType, {}},
        {"DeviceClearComplete on the async channel", false, MessageType::DeviceClearComplete,
         ErrorCode::UnrecognizedMessageType, {}},
        {"a server's AsyncStatusResponse from the client", false, MessageType::AsyncStatusResponse,
         ErrorCode::UnrecognizedMessageType, {}},
        {"AsyncStartTls on the async channel", false, MessageType::AsyncStartTls,
         ErrorCode::UnrecognizedMessageType, {}},
        {"a vendor type on the async channel", false, MessageType(200), ErrorCode::UnrecognizedVendorMessage, {}},
        {"Initialize again on the sync channel", true, MessageType::Initialize, std::nullopt,
         FatalCode::InvalidInitialization},
        {"AsyncInitialize again on the async channel", false, MessageType::AsyncInitialize, std::nullopt,
         FatalCode::InvalidInitialization},
    };
    for (const Row &row : rows) {
        CAPTURE(row.What);
        Bench bench;
        Client client = bench.Pair();
        FakeChannel &channel = row.OnSync ? *client.Sync : *client.Async;
        FakeChannel &partner = row.OnSync ? *client.Async : *client.Sync;
        // The contents are good ones on purpose: a sub-address that is served for the second
        // Initialize, and the session's own id for the second AsyncInitialize. They are refused
        // for coming again and not for what they say.
        bench.Send(channel, row.Type, 0, row.OnSync ? 0 : client.Id, row.OnSync ? "hislip0" : "*IDN?\n");
        if (row.Error) {
            const Message error = channel.Expect(MessageType::Error);
            CHECK(int(error.Head.Control) == int(*row.Error));
            CHECK_FALSE(error.Payload.empty());
            CHECK(channel.Got.empty());
            // The session goes on, on both channels.
            CHECK_FALSE(channel.Closed);
            CHECK(bench.Query(client, "*IDN?").back() == '\n');
            CHECK(bench.StatusByte(client, true) == 0);
            // "hislip0" run as a command on the sync channel would have left an error here.
            CHECK(bench.Query(client, "SYST:ERR?") == "0,\"No error\"\n"); // nothing ran
        } else {
            CheckFatal(channel, row.Fatal);
            // Settle tells the sessions of the closed channel, which ends the session and closes
            // its partner.
            bench.Settle();
            CHECK(partner.Closed);
            CHECK(bench.Sessions.Count() == 0);
        }
        bench.Settle();
    }
}

TEST_CASE("the client's own FatalError closes its channel and Error is taken in silence")
{
    struct Row {
        std::string What;
        bool OnSync;
        MessageType Type;
    };
    const Row rows[] = {
        {"FatalError on the sync channel", true, MessageType::FatalError},
        {"FatalError on the async channel", false, MessageType::FatalError},
        {"Error on the sync channel", true, MessageType::Error},
        {"Error on the async channel", false, MessageType::Error},
    };
    for (const Row &row : rows) {
        CAPTURE(row.What);
        Bench bench;
        Client client = bench.Pair();
        FakeChannel &channel = row.OnSync ? *client.Sync : *client.Async;
        // The same reason and control code go with both types, so the type alone decides whether
        // the channel is closed.
        bench.Send(channel, row.Type, 1, 0, "the client's reason");
        CHECK(channel.Got.empty());
        const bool fatal = row.Type == MessageType::FatalError;
        CHECK(channel.Closed == fatal);
        bench.Settle();
        // A FatalError on either channel ends the whole session, not just the one connection.
        CHECK(bench.Sessions.Count() == (fatal ? 0U : 1U));
        if (!fatal)
            CHECK(bench.Query(client, "*IDN?").back() == '\n');
    }
}

TEST_CASE("a stream that is not HiSLIP loses its connection with the assembler's fault")
{
    struct Row {
        std::string What;
        bool Paired;
        FatalCode Code;
    };
    const Row rows[] = {
        {"a connection not yet initialized", false, FatalCode::PoorlyFormedHeader},
        {"a paired sync channel", true, FatalCode::PoorlyFormedHeader},
        {"an unidentified fault", true, FatalCode::Unidentified},
    };
    for (const Row &row : rows) {
        CAPTURE(row.What);
        Bench bench;
        // Stays without channels in the row that is not paired; it is read again under row.Paired
        // alone.
        Client client;
        FakeChannel *channel = nullptr;
        if (row.Paired) {
            client = bench.Pair();
            channel = client.Sync;
        } else {
            channel = &bench.Connect();
        }
        // Called as the transport does when its assembler reports a fault. The code and the reason
        // must reach the client as they are, and the row with Unidentified shows that the code is
        // passed on and not fixed.
        bench.Sessions.Lost(*channel, {row.Code, "Not a HiSLIP header."});
        const Message fatal = channel->Expect(MessageType::FatalError);
        CHECK(int(fatal.Head.Control) == int(row.Code));
        CHECK(fatal.Payload == "Not a HiSLIP header.");
        CHECK(channel->Closed);
        bench.Settle();
        CHECK(bench.Sessions.Count() == 0);
        if (row.Paired)
            CHECK(client.Async->Closed);
    }
}

TEST_CASE("a session ends with either of its channels: the other is closed and its lock freed")
{
    struct Row {
        std::string What;
        bool SyncGoes;
        bool Waiting; // a message waits in *OPC? as it ends
    };
    const Row rows[] = {
        {"the sync channel closes", true, false},
        {"the async channel closes", false, false},
        {"the sync channel closes during *OPC?", true, true},
        {"the async channel closes during *OPC?", false, true},
    };
    for (const Row &row : rows) {
        CAPTURE(row.What);
        Bench bench;
        Client holder = bench.Pair();
        Client other = bench.Pair();
        // The holder gets the lock and the other session is refused it, so that the same question,
        // asked again after the holder has gone, shows whether the lock was freed.
        CHECK(bench.Query(holder, "SYST:LOCK:REQ?") == "1\n");
        CHECK(bench.Query(other, "SYST:LOCK:REQ?") == "0\n");
        if (row.Waiting) {
            bench.Write(holder, "ACQ:POIN 3;:INIT;*OPC?");
            bench.Write(holder, "*IDN?");
            CHECK(bench.Sessions.Busy(*holder.Sync));
        }
        FakeChannel &goes = row.SyncGoes ? *holder.Sync : *holder.Async;
        FakeChannel &stays = row.SyncGoes ? *holder.Async : *holder.Sync;
        // Set directly and not through Close(), as here the peer left and the sessions did not
        // close the channel. ClosedWhy stays empty on this side, while the partner, closed by the
        // sessions, must have a reason.
        goes.Closed = true; // the peer went: the transport closed it and tells the sessions
        bench.Reap();
        CHECK(stays.Closed);
        CHECK_FALSE(stays.ClosedWhy.empty());
        CHECK(bench.Sessions.Count() == 1);
        // Freeing the lock may leave work posted on the loop; it is run before the other session
        // asks again.
        bench.Settle();
        if (row.Waiting)
            bench.EndAcquisition(); // nothing to send to a session that went
        // In the rows that wait, neither the "1" of *OPC? nor the identity kept behind it may be
        // sent to the closed channel.
        CHECK(holder.Sync->Got.empty());
        CHECK(bench.Query(other, "SYST:LOCK:REQ?") == "1\n");
        // Its session id is gone with it.
        FakeChannel &late = bench.Connect();
        // Asking for the old id must fail like one never opened: a late async channel cannot bring
        // back a session that ended.
        bench.Send(late, MessageType::AsyncInitialize, 0, holder.Id);
        CheckFatal(late, FatalCode::InvalidInitialization);
        CHECK_FALSE(other.Sync->Closed);
        CHECK_FALSE(other.Async->Closed);
    }
}

TEST_CASE("Stop ends the waits: no timer is left to fire")
{
    Bench bench;
    FakeChannel &alone = bench.Connect();
    REQUIRE(bench.Initialize(alone));
    // Leaves the session and its channel as they are and drops the wait for the async channel. If
    // the timer stayed, RunUntilIdle would run long enough for it to fire and send `alone` a
    // FatalError.
    bench.Sessions.Stop();
    bench.RunUntilIdle();
    CHECK(alone.Got.empty());
    CHECK_FALSE(alone.Closed);
}

TEST_CASE("a lock's release waits for the sync messages the client sent before it, in whatever order they come")
{
    // The release names the id of the client's last sync message: a write
    // sent under the lock runs under it, and only then is the lock freed for
    // another session waiting for it. Each row: the messages that reach the
    // server before the release, and those that come after it.
    struct Row {
        const char *Name;
        int Before; // of the two writes
        const char *FirstText;
    };
    const Row rows[] = {
        {"both writes before the release", 2, "DIG:DATA 9"},
        {"one write before, one after", 1, "DIG:DATA 9"},
        {"both writes after the release, none before it", 0, "DIG:DATA 9"},
        {"the first write waiting in *WAI, the second after the release", 1, "ACQ:POIN 3;:INIT;*WAI;:DIG:DATA 9"},
    };
    for (const Row &row : rows) {
        const std::string name = row.Name;
        CAPTURE(name);
        Bench bench;
        Client holder = bench.Pair();
        Client waiter = bench.Pair();
        // The parameter of a lock request is how long to wait for it, in milliseconds, and the
        // empty payload asks for the exclusive lock. For a release the same field carries a
        // message id instead.
        const auto lock = [&bench](Client &client, std::uint32_t timeoutMs) {
            bench.Send(*client.Async, MessageType::AsyncLock, hislip::LockRequest, timeoutMs);
        };
        lock(holder, 0);
        CHECK(holder.Async->Expect(MessageType::AsyncLockResponse).Head.Control == std::uint8_t(hislip::LockResult::Success));
        lock(waiter, 60000); // waits for the release
        // No answer yet means that it waits. Its 60 seconds do not run out here, since the loop is
        // only polled, so the answer at the end comes from the release.
        CHECK_FALSE(waiter.Async->Take());

        // The client's ids: the two writes' own, counted as it would.
        const std::uint32_t first = bench.LastMessageId + 2, second = first + 2;
        const auto write = [&](int which) {
            const std::uint32_t id = bench.Write(holder, which == 0 ? row.FirstText : "DIG:DATA 10");
            CHECK(id == (which == 0 ? first : second));
        };
        for (int which = 0; which < row.Before; ++which)
            write(which);
        // Names the second write whatever has arrived so far, and so tells the server how far the
        // sync channel must have come before the lock may go.
        bench.Send(*holder.Async, MessageType::AsyncLock, hislip::LockRelease, second);
        // Both stay silent: the holder's release is not confirmed and the waiter does not get the
        // lock. In the last row the first write has arrived but stands behind *WAI, so arriving is
        // not enough.
        if (row.Before < 2) { // not yet: a write is still to run
            CHECK_FALSE(holder.Async->Take());
            CHECK_FALSE(waiter.Async->Take());
        }
        for (int which = row.Before; which < 2; ++which)
            write(which);
        // Just the last row starts an acquisition. Its end lets *WAI go on, then the first write
        // run, then the second one kept behind it.
        if (bench.Device.Acquisition().Running)
            bench.EndAcquisition();
        bench.Settle();
        CHECK(holder.Async->Expect(MessageType::AsyncLockResponse).Head.Control == std::uint8_t(hislip::LockResult::Success));
        // The waiter's turn may be posted on the loop when the holder's lock goes, so the loop is
        // run once more before its answer is looked for.
        bench.Settle();
        CHECK(waiter.Async->Expect(MessageType::AsyncLockResponse).Head.Control == std::uint8_t(hislip::LockResult::Success));
        // Both writes reached the device, in the order they were sent, in all four rows.
        CHECK(bench.Device.Written == std::vector<scpi::PortWords>{{9, 9}, {10, 10}});
    }
}

TEST_CASE("a release before any sync message, or naming one already run, frees the lock at once")
{
    Bench bench;
    Client holder = bench.Pair();
    // (the release's id, a write sent and run before it)
    const std::pair<std::uint32_t, bool> rows[] = {{0, false}, {0xFFFFFEFE, false}, {0, true}};
    for (const auto &[id, written] : rows) {
        CAPTURE(id);
        CAPTURE(written);
        // The success here in the second and third rounds also fits the release before it having
        // freed the lock.
        bench.Send(*holder.Async, MessageType::AsyncLock, hislip::LockRequest, 0);
        CHECK(holder.Async->Expect(MessageType::AsyncLockResponse).Head.Control == std::uint8_t(hislip::LockResult::Success));
        std::uint32_t named = id;
        if (written)
            named = bench.Write(holder, "DIG:DATA 3");
        bench.Send(*holder.Async, MessageType::AsyncLock, hislip::LockRelease, named);
        // Expected straight after the release, without running the loop: nothing is left to wait
        // for, so the answer must not be put off.
        CHECK(holder.Async->Expect(MessageType::AsyncLockResponse).Head.Control == std::uint8_t(hislip::LockResult::Success));
    }
}
