// Fuzzes HiSLIP's sessions as hostile clients meet them: four connections,
// and the input cut into steps, each a message on one of them, its close, a
// stream lost, or the acquisition moving on, over the server's session hub and
// the fake device. A connection's first message pairs it more often than
// chance would: Initialize names hislip0, AsyncInitialize a session id the
// server gave. Each connection is driven as the transport drives it: nothing
// is read from it while the sessions say it is busy, until they say it is
// idle; a close is told to the sessions after the step, and the channel then
// goes. Besides not crashing or leaking:
//   - every send is whole messages of types a server sends, and a closed
//     channel is sent nothing more;
//   - nothing but InitializeResponse, AsyncInitializeResponse or FatalError
//     before a channel is paired; Data, DataEnd and DeviceClearAcknowledge
//     only on a sync channel, the Async answers only on an async one;
//   - every Data and DataEnd carries a message id that its channel sent;
//   - a channel sent FatalError is closed;
//   - a channel that stopped reading is told to read again once nothing of
//     its waits any more;
//   - once every channel has closed, no session is left.
#include "FakeDevice.h"
#include "HislipSessions.h"
#include "SessionHub.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace server::hislip;
using hislip::Message;
using hislip::MessageType;

namespace {

[[noreturn]] void Broken(const char *what, const Message *message = nullptr)
{
    if (message)
        std::fprintf(stderr, "hislip sessions: %s (%s, parameter %u)\n", what, hislip::TypeName(message->Head.Type),
                     unsigned(message->Head.Parameter));
    else
        std::fprintf(stderr, "hislip sessions: %s\n", what);
    std::abort();
}

enum class Role { Unpaired, Sync, Async };

Role RoleOf(MessageType type)
{
    switch (type) {
    case MessageType::Data:
    case MessageType::DataEnd:
    case MessageType::DeviceClearAcknowledge:
    case MessageType::Interrupted:
        return Role::Sync;
    case MessageType::AsyncLockResponse:
    case MessageType::AsyncRemoteLocalResponse:
    case MessageType::AsyncInterrupted:
    case MessageType::AsyncMaximumMessageSizeResponse:
    case MessageType::AsyncDeviceClearAcknowledge:
    case MessageType::AsyncServiceRequest:
    case MessageType::AsyncStatusResponse:
    case MessageType::AsyncLockInfoResponse:
        return Role::Async;
    case MessageType::Error:
    case MessageType::FatalError:
    case MessageType::InitializeResponse:
    case MessageType::AsyncInitializeResponse:
        return Role::Unpaired;
    default:
        Broken("the server sent a message that only a client sends");
    }
}

class FuzzChannel final : public Channel {
public:
    FuzzChannel(std::string name, std::vector<std::uint16_t> &given) : Peer(std::move(name)), Given(given) {}

    void Send(std::string bytes) override
    {
        if (Closed)
            Broken("a message sent to a closed channel");
        std::vector<Message> messages;
        if (!Reader.Feed(bytes, messages) || Reader.Buffered() != 0)
            Broken("a send that is not whole messages");
        for (const Message &message : messages)
            Check(message);
    }
    const std::string &Name() const override { return Peer; }
    void Idle() override { Paused = false; }
    void Close(const std::string &) override { Closed = true; }

    const std::string Peer;
    std::set<std::uint32_t> Ids; // of the Data, DataEnd and Trigger it sent
    std::deque<Message> Unread;  // what came while it was not reading
    Role Is = Role::Unpaired;
    bool Paused = false;
    bool Closed = false;
    bool Fatal = false;

private:
    void Check(const Message &message)
    {
        const Role role = RoleOf(message.Type());
        switch (message.Type()) {
        case MessageType::InitializeResponse:
        case MessageType::AsyncInitializeResponse:
            if (Is != Role::Unpaired)
                Broken("a channel paired twice", &message);
            Is = message.Type() == MessageType::InitializeResponse ? Role::Sync : Role::Async;
            if (Is == Role::Sync)
                Given.push_back(hislip::LowHalf(message.Head.Parameter));
            return;
        case MessageType::FatalError:
            Fatal = true;
            return;
        case MessageType::Error:
            if (Is == Role::Unpaired)
                Broken("Error on a channel not paired", &message);
            return;
        default:
            break;
        }
        if (role != Is)
            Broken(Is == Role::Unpaired ? "an answer on a channel not paired" : "an answer on the wrong channel",
                   &message);
        if ((message.Type() == MessageType::Data || message.Type() == MessageType::DataEnd)
            && Ids.count(message.Head.Parameter) == 0)
            Broken("a reply with a message id the client never sent", &message);
    }

    std::vector<std::uint16_t> &Given;
    hislip::MessageAssembler Reader{~std::uint64_t(0)};
};

// The fuzz input, read a byte at a time; zeros once it is used up.
class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) : Data(data), Size(size) {}
    bool More() const { return At < Size; }
    std::uint8_t Byte() { return At < Size ? Data[At++] : 0; }
    std::uint32_t Word()
    {
        std::uint32_t word = 0;
        for (int i = 0; i < 4; ++i)
            word = word << 8 | Byte();
        return word;
    }
    std::string Bytes(std::size_t count)
    {
        count = std::min(count, Size - At);
        std::string bytes(reinterpret_cast<const char *>(Data + At), count);
        At += count;
        return bytes;
    }

private:
    const std::uint8_t *Data;
    std::size_t Size;
    std::size_t At = 0;
};

constexpr std::size_t Slots = 4;

// A message as the step describes it: the type, control code, parameter and
// payload, with Initialize's sub-address and AsyncInitialize's session id
// made to pair unless the control code's top bit asks otherwise.
Message Make(Input &in, const std::vector<std::uint16_t> &given)
{
    const std::uint8_t byte = in.Byte();
    const std::uint8_t type = byte < 234 ? std::uint8_t(byte % (hislip::LastDefinedType + 1)) : byte;
    Message message;
    message.Head.Type = type;
    message.Head.Control = in.Byte();
    message.Head.Parameter = in.Word();
    message.Payload = in.Bytes(in.Byte());
    const bool asIs = (message.Head.Control & 0x80) != 0;
    if (type == std::uint8_t(MessageType::Initialize) && !asIs)
        message.Payload = SubAddress;
    if (type == std::uint8_t(MessageType::AsyncInitialize) && !asIs && !given.empty())
        message.Head.Parameter = given[message.Head.Parameter % given.size()];
    // A lock's wait is never timed by the clock here: refused at once, or
    // waiting until the lock is freed, so that an input runs the same each time.
    if (type == std::uint8_t(MessageType::AsyncLock))
        message.Head.Parameter = message.Head.Parameter % 2 == 0 ? 0 : 3600 * 1000;
    message.Head.Length = message.Payload.size();
    return message;
}

struct Harness {
    asio::io_context &Io;
    testing::FakeDevice &Device;
    server::SessionHub &Hub;
    HislipSessions &Sessions;
    std::vector<std::uint16_t> Given; // session ids the server gave
    std::array<std::unique_ptr<FuzzChannel>, Slots> Slot;
    std::size_t Made = 0;

    FuzzChannel &Open(std::size_t slot)
    {
        if (!Slot[slot]) {
            Slot[slot] = std::make_unique<FuzzChannel>("127.0.0.1:" + std::to_string(40000 + Made++), Given);
            Sessions.Open(*Slot[slot]);
        }
        return *Slot[slot];
    }

    // Hands the channel's messages to the sessions as its reads would, while
    // it reads.
    void Read(FuzzChannel &channel)
    {
        while (!channel.Closed && !channel.Paused && !channel.Unread.empty()) {
            Message message = std::move(channel.Unread.front());
            channel.Unread.pop_front();
            const MessageType type = message.Type();
            if (type == MessageType::Data || type == MessageType::DataEnd || type == MessageType::Trigger)
                channel.Ids.insert(message.Head.Parameter);
            Sessions.Receive(channel, std::move(message));
            if (!channel.Closed && Sessions.Busy(channel))
                channel.Paused = true;
        }
    }

    // The loop runs what is posted; the channels that read get what waits
    // for them; closed channels are told to the sessions and go; again
    // until nothing more closes.
    void Settle()
    {
        for (bool told = true; told;) {
            Io.restart();
            Io.poll();
            for (std::unique_ptr<FuzzChannel> &channel : Slot)
                if (channel)
                    Read(*channel);
            told = false;
            for (std::unique_ptr<FuzzChannel> &channel : Slot) {
                if (channel && channel->Fatal && !channel->Closed)
                    Broken("FatalError sent and the channel left open");
                if (channel && channel->Closed) {
                    Sessions.Close(*channel);
                    channel.reset();
                    told = true;
                }
            }
        }
        for (const std::unique_ptr<FuzzChannel> &channel : Slot) {
            if (!channel)
                continue;
            if (channel->Paused && !Sessions.Busy(*channel))
                Broken("a channel left not reading, with nothing of its waiting");
        }
        std::size_t open = 0;
        for (const std::unique_ptr<FuzzChannel> &channel : Slot)
            open += channel && channel->Is == Role::Sync;
        if (Sessions.Count() > open)
            Broken("more sessions than sync channels");
    }

    void Step(Input &in)
    {
        const std::uint8_t op = in.Byte();
        const std::size_t slot = op % Slots;
        const unsigned what = op / Slots; // 0 to 63
        if (what < 40) {
            FuzzChannel &channel = Open(slot);
            channel.Unread.push_back(Make(in, Given));
            Read(channel);
        } else if (what < 48) {
            if (Slot[slot])
                Slot[slot]->Close({}); // the peer went
        } else if (what < 52) {
            FuzzChannel &channel = Open(slot);
            const auto code = hislip::FatalCode(in.Byte() % 6);
            Sessions.Lost(channel, {code, "Not a HiSLIP header."});
        } else {
            // The acquisition moves on, and may end.
            const int samples = in.Byte() % 8;
            if (Device.Acquisition().Running) {
                Device.Tick(samples);
                if (!Device.Acquisition().Running)
                    Hub.AcquisitionEnded();
            }
        }
        Settle();
    }

    // Every connection goes: no session may be left.
    void End()
    {
        for (std::unique_ptr<FuzzChannel> &channel : Slot)
            if (channel)
                channel->Close({});
        Settle();
        if (Sessions.Count() != 0)
            Broken("a session left after its channels closed");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    asio::io_context io;
    testing::FakeDevice device;
    server::SessionHub hub(io, device, {"Model", "1.0"});
    {
        HislipSessions sessions(io, hub);
        Harness harness{io, device, hub, sessions, {}, {}, 0};
        Input in(data, size);
        while (in.More())
            harness.Step(in);
        harness.End();
        sessions.Stop();
        io.restart();
        io.poll();
    }
    io.restart();
    io.poll();
    return 0;
}
