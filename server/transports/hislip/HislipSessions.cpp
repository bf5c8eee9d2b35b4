#include "HislipSessions.h"

#include "LineAssembler.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <utility>
#include <vector>

namespace server::hislip {

using ::hislip::AppendMessage;
using ::hislip::EncodeMessage;
using ::hislip::ErrorCode;
using ::hislip::FatalCode;
using ::hislip::LockResult;
using ::hislip::Message;
using ::hislip::MessageType;

namespace {

bool SameName(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The message parameter of the replies that no message id names.
constexpr std::uint32_t NoMessageId = 0xFFFFFFFF;

} // namespace

struct HislipSessions::Connection {
    Channel *Peer = nullptr;
    Session *Of = nullptr; // its session, once initialized
    bool Sync = false;
};

struct HislipSessions::Session final : Peer {
    Session(HislipSessions &sessions, std::uint16_t id, asio::io_context &io)
        : All(sessions), Id(id), LockTimer(io), PairTimer(io)
    {
    }

    void Wake() override { All.Woken(*this); }

    HislipSessions &All;
    const std::uint16_t Id;
    Connection *SyncChannel = nullptr;
    Connection *AsyncChannel = nullptr;

    std::deque<Message> Kept; // sync messages that came while one waits
    bool WasBusy = false;
    scpi::LineAssembler Input; // the message being sent, up to its LF or END
    bool Unterminated = false;  // bytes sent since the last LF
    std::uint32_t MessageId = NoMessageId; // of the last Data, DataEnd or Trigger
    std::uint64_t ClientMost = ~std::uint64_t(0); // the client's bound on a payload
    // Replies sent that the client has not said it delivered (MAV).
    bool Unread = false;
    // Between AsyncDeviceClear and DeviceClearComplete: sync messages dropped.
    bool Clearing = false;

    bool Exclusive = false;   // the lock taken through AsyncLock
    bool LockWaiting = false; // an AsyncLock request waits for the lock
    asio::steady_timer LockTimer;
    asio::steady_timer PairTimer; // until the async channel opens

    std::unique_ptr<PeerSession> Instrument; // last: it ends first, and frees a lock it holds
};

HislipSessions::HislipSessions(asio::io_context &io, Sessions &instrument) : Io(io), Instrument(instrument) {}

HislipSessions::~HislipSessions() = default;

void HislipSessions::Open(Channel &channel)
{
    auto connection = std::make_unique<Connection>();
    connection->Peer = &channel;
    Channels[&channel] = std::move(connection);
}

void HislipSessions::Close(Channel &channel)
{
    const auto found = Channels.find(&channel);
    if (found == Channels.end())
        return;
    if (Session *session = found->second->Of)
        End(*session);
    Channels.erase(found);
}

// The session ends with either channel: the other one is closed too.
void HislipSessions::End(Session &session)
{
    for (Connection *connection : {session.SyncChannel, session.AsyncChannel}) {
        if (!connection)
            continue;
        connection->Of = nullptr;
        connection->Peer->Close("its session's other channel closed.");
    }
    session.LockTimer.cancel();
    session.PairTimer.cancel();
    All.erase(session.Id);
}

void HislipSessions::Stop()
{
    for (const auto &[id, session] : All) {
        session->LockTimer.cancel();
        session->PairTimer.cancel();
    }
}

bool HislipSessions::Busy(const Channel &channel) const
{
    const auto found = Channels.find(&channel);
    if (found == Channels.end() || !found->second->Of || !found->second->Sync)
        return false;
    return !found->second->Of->Kept.empty();
}

void HislipSessions::Fatal(Connection &connection, FatalCode code, const std::string &why)
{
    connection.Peer->Send(EncodeMessage(MessageType::FatalError, std::uint8_t(code), 0, why));
    connection.Peer->Close(why);
}

void HislipSessions::Error(Connection &connection, ErrorCode code, const std::string &why)
{
    connection.Peer->Send(EncodeMessage(MessageType::Error, std::uint8_t(code), 0, why));
}

void HislipSessions::Lost(Channel &channel, const ::hislip::Fault &fault)
{
    const auto found = Channels.find(&channel);
    if (found == Channels.end())
        return;
    Fatal(*found->second, fault.Code, fault.Reason);
}

void HislipSessions::Receive(Channel &channel, Message message)
{
    const auto found = Channels.find(&channel);
    if (found == Channels.end())
        return;
    Connection &connection = *found->second;
    if (!connection.Of)
        Unpaired(connection, message);
    else if (connection.Sync)
        Synchronous(connection, message);
    else
        Asynchronous(connection, message);
}

// A connection's first message makes it a session's sync or async channel.
void HislipSessions::Unpaired(Connection &connection, const Message &message)
{
    switch (message.Type()) {
    case MessageType::Initialize:
        Initialize(connection, message);
        return;
    case MessageType::AsyncInitialize:
        AsyncInitialize(connection, message);
        return;
    default:
        Fatal(connection, FatalCode::InvalidInitialization,
              std::string("The first message was ") + ::hislip::TypeName(message.Head.Type)
                  + ", not Initialize or AsyncInitialize.");
        return;
    }
}

void HislipSessions::Initialize(Connection &connection, const Message &message)
{
    if (!SameName(message.Payload, SubAddress)) {
        Fatal(connection, FatalCode::InvalidInitialization,
              "No sub-address \"" + message.Payload.substr(0, 64) + "\": this instrument is " + SubAddress + '.');
        return;
    }
    if (All.size() >= 0xFFFF) {
        Fatal(connection, FatalCode::TooManyClients, "Every session id is in use.");
        return;
    }
    do
        LastId = LastId == 0xFFFF ? 1 : std::uint16_t(LastId + 1);
    while (All.count(LastId) != 0);
    auto made = std::make_unique<Session>(*this, LastId, Io);
    Session &session = *made;
    session.SyncChannel = &connection;
    session.Instrument = Instrument.Open(connection.Peer->Name(), session);
    All[session.Id] = std::move(made);
    connection.Of = &session;
    connection.Sync = true;
    // The version both ends speak: the lower of the two. Synchronized mode:
    // the overlap bit is clear.
    const std::uint16_t version = std::min(::hislip::HighHalf(message.Head.Parameter), ::hislip::ProtocolVersion);
    connection.Peer->Send(EncodeMessage(MessageType::InitializeResponse, 0,
                                        ::hislip::InitializeResponseParameter(version, session.Id)));
    session.PairTimer.expires_after(Pairing);
    const std::uint16_t id = session.Id;
    session.PairTimer.async_wait([this, id](const asio::error_code &cancelled) {
        const auto found = All.find(id);
        if (cancelled || found == All.end() || found->second->AsyncChannel || !found->second->SyncChannel)
            return;
        Fatal(*found->second->SyncChannel, FatalCode::ChannelsNotEstablished,
              "No async channel within " + std::to_string(Pairing.count() / 1000) + " s of Initialize.");
    });
}

void HislipSessions::AsyncInitialize(Connection &connection, const Message &message)
{
    const std::uint32_t id = message.Head.Parameter;
    const auto found = id <= 0xFFFF ? All.find(std::uint16_t(id)) : All.end();
    if (found == All.end() || found->second->AsyncChannel) {
        Fatal(connection, FatalCode::InvalidInitialization,
              found == All.end() ? "No session " + std::to_string(id) + '.'
                                 : "Session " + std::to_string(id) + " has its async channel already.");
        return;
    }
    Session &session = *found->second;
    session.PairTimer.cancel();
    session.AsyncChannel = &connection;
    connection.Of = &session;
    connection.Sync = false;
    connection.Peer->Send(EncodeMessage(MessageType::AsyncInitializeResponse, 0, VendorId));
}

void HislipSessions::Synchronous(Connection &connection, const Message &message)
{
    Session &session = *connection.Of;
    switch (message.Type()) {
    case MessageType::Data:
    case MessageType::DataEnd:
    case MessageType::Trigger:
        if (!session.AsyncChannel) {
            Fatal(connection, FatalCode::ChannelsNotEstablished, "A message before the async channel opened.");
            return;
        }
        if (session.Clearing) // dropped, as the device clear says
            return;
        session.Kept.push_back(message);
        Pump(session);
        return;
    case MessageType::DeviceClearComplete:
        session.Clearing = false;
        session.Kept.clear();
        session.Input = scpi::LineAssembler();
        session.Unterminated = false;
        session.Unread = false;
        session.Instrument->Clear();
        // Synchronized mode only: the overlap bit stays clear.
        connection.Peer->Send(EncodeMessage(MessageType::DeviceClearAcknowledge, 0, 0));
        return;
    case MessageType::FatalError:
        connection.Peer->Close("it sent FatalError.");
        return;
    case MessageType::Error:
        return;
    case MessageType::Initialize:
        Fatal(connection, FatalCode::InvalidInitialization, "Initialize on an initialized channel.");
        return;
    default:
        Error(connection, message.Head.Type >= std::uint8_t(MessageType::FirstVendorSpecific)
                              ? ErrorCode::UnrecognizedVendorMessage
                              : ErrorCode::UnrecognizedMessageType,
              std::string("No ") + ::hislip::TypeName(message.Head.Type) + " on the sync channel.");
        return;
    }
}

void HislipSessions::Asynchronous(Connection &connection, const Message &message)
{
    Session &session = *connection.Of;
    Channel &peer = *connection.Peer;
    switch (message.Type()) {
    case MessageType::AsyncMaximumMessageSize: {
        const std::optional<std::uint64_t> size = ::hislip::ReadSizePayload(message.Payload);
        if (!size) {
            Error(connection, ErrorCode::Unidentified, "AsyncMaximumMessageSize without its 8-byte size.");
            return;
        }
        session.ClientMost = std::max<std::uint64_t>(*size, 1);
        peer.Send(EncodeMessage(MessageType::AsyncMaximumMessageSizeResponse, 0, 0,
                                ::hislip::SizePayload(MostPayload)));
        return;
    }
    case MessageType::AsyncStatusQuery:
        if ((message.Head.Control & ::hislip::RmtDeliveredBit) != 0)
            session.Unread = false;
        peer.Send(EncodeMessage(MessageType::AsyncStatusResponse,
                                std::uint8_t(session.Instrument->StatusByte(session.Unread)), 0));
        return;
    case MessageType::AsyncDeviceClear:
        // The messages not yet run are dropped, and those that come until
        // DeviceClearComplete; a lock request waiting ends unanswered.
        session.Clearing = true;
        session.Kept.clear();
        session.Instrument->Clear();
        peer.Send(EncodeMessage(MessageType::AsyncDeviceClearAcknowledge, 0, 0));
        // A sync channel that stopped reading behind a waiting message reads
        // again, or DeviceClearComplete would never come.
        Pump(session);
        return;
    case MessageType::AsyncLock:
        Lock(session, message);
        return;
    case MessageType::AsyncLockInfo:
        peer.Send(EncodeMessage(MessageType::AsyncLockInfoResponse, session.Exclusive ? 1 : 0,
                                std::uint32_t(std::count_if(All.begin(), All.end(), [](const auto &entry) {
                                    return entry.second->Exclusive;
                                }))));
        return;
    case MessageType::AsyncRemoteLocalControl:
        // No front panel to lock out: every request is taken.
        peer.Send(EncodeMessage(MessageType::AsyncRemoteLocalResponse, 0, 0));
        return;
    case MessageType::FatalError:
        peer.Close("it sent FatalError.");
        return;
    case MessageType::Error:
        return;
    case MessageType::AsyncInitialize:
        Fatal(connection, FatalCode::InvalidInitialization, "AsyncInitialize on an initialized channel.");
        return;
    default:
        Error(connection, message.Head.Type >= std::uint8_t(MessageType::FirstVendorSpecific)
                              ? ErrorCode::UnrecognizedVendorMessage
                              : ErrorCode::UnrecognizedMessageType,
              std::string("No ") + ::hislip::TypeName(message.Head.Type) + " on the async channel.");
        return;
    }
}

void HislipSessions::Lock(Session &session, const Message &message)
{
    Channel &peer = *session.AsyncChannel->Peer;
    const auto answer = [&peer](LockResult result) {
        peer.Send(EncodeMessage(MessageType::AsyncLockResponse, std::uint8_t(result), 0));
    };
    if (session.LockWaiting) {
        answer(LockResult::Error);
        return;
    }
    if (message.Head.Control == ::hislip::LockRelease) {
        const bool held = session.Exclusive && session.Instrument->Unlock();
        session.Exclusive = false;
        answer(held ? LockResult::Success : LockResult::Error);
        return;
    }
    if (message.Head.Control != ::hislip::LockRequest) {
        Error(*session.AsyncChannel, ErrorCode::UnrecognizedControlCode, "AsyncLock's control code is 0 or 1.");
        return;
    }
    if (!message.Payload.empty()) {
        // Shared locks are not served yet: never granted.
        answer(LockResult::Failure);
        return;
    }
    if (session.Exclusive) {
        answer(LockResult::Error);
        return;
    }
    if (session.Instrument->Lock()) {
        session.Exclusive = true;
        answer(LockResult::Success);
        return;
    }
    const std::uint32_t milliseconds = message.Head.Parameter;
    if (milliseconds == 0) {
        answer(LockResult::Failure);
        return;
    }
    session.LockWaiting = true;
    session.Instrument->WatchLock(true);
    session.LockTimer.expires_after(std::chrono::milliseconds(milliseconds));
    const std::uint16_t id = session.Id;
    session.LockTimer.async_wait([this, id](const asio::error_code &cancelled) {
        const auto found = All.find(id);
        if (cancelled || found == All.end() || !found->second->LockWaiting)
            return;
        EndLockWait(*found->second, LockResult::Failure);
    });
}

void HislipSessions::EndLockWait(Session &session, LockResult result)
{
    session.LockWaiting = false;
    session.LockTimer.cancel();
    session.Instrument->WatchLock(false);
    session.Exclusive = result == LockResult::Success;
    if (session.AsyncChannel)
        session.AsyncChannel->Peer->Send(EncodeMessage(MessageType::AsyncLockResponse, std::uint8_t(result), 0));
}

void HislipSessions::Pump(Session &session)
{
    while (!session.Kept.empty() && !session.Instrument->Waiting()) {
        const Message message = std::move(session.Kept.front());
        session.Kept.pop_front();
        if ((message.Head.Control & ::hislip::RmtDeliveredBit) != 0)
            session.Unread = false;
        session.MessageId = message.Head.Parameter;
        if (message.Type() == MessageType::Trigger)
            session.Instrument->Trigger();
        else
            Data(session, message);
    }
    if (!session.Kept.empty()) {
        session.WasBusy = true;
    } else if (session.WasBusy) {
        session.WasBusy = false;
        if (session.SyncChannel)
            session.SyncChannel->Peer->Idle();
    }
}

// Runs the program messages the payload ends: each LF ends one, and so does
// DataEnd's END.
void HislipSessions::Data(Session &session, const Message &message)
{
    const auto run = [this, &session](const std::vector<scpi::LineAssembler::Event> &events) {
        for (const scpi::LineAssembler::Event &event : events) {
            if (event.Overrun)
                session.Instrument->InputOverrun();
            else
                Reply(session, session.Instrument->Execute(event.Line));
        }
    };
    if (!message.Payload.empty()) {
        session.Unterminated = message.Payload.back() != '\n';
        run(session.Input.Feed(message.Payload));
    }
    if (message.Type() == MessageType::DataEnd && session.Unterminated) {
        session.Unterminated = false;
        run(session.Input.Feed("\n"));
    }
}

// The output of a message, as Data messages no longer than the client takes
// and a last DataEnd, each with the id of the message it answers.
void HislipSessions::Reply(Session &session, std::string output)
{
    if (output.empty() || !session.SyncChannel)
        return;
    const std::size_t most = std::size_t(std::min<std::uint64_t>(session.ClientMost, MostPayload));
    std::string bytes;
    std::string_view left(output);
    while (left.size() > most) {
        AppendMessage(bytes, MessageType::Data, 0, session.MessageId, left.substr(0, most));
        left.remove_prefix(most);
    }
    AppendMessage(bytes, MessageType::DataEnd, 0, session.MessageId, left);
    session.Unread = true;
    session.SyncChannel->Peer->Send(std::move(bytes));
}

void HislipSessions::Woken(Session &session)
{
    if (session.Instrument->Waiting())
        Reply(session, session.Instrument->Continue());
    Pump(session);
    if (session.LockWaiting && session.Instrument->Lock())
        EndLockWait(session, LockResult::Success);
}

} // namespace server::hislip
