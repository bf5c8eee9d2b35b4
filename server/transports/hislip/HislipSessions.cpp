#include "HislipSessions.h"

#include "LineAssembler.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <optional>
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
// The status byte's request-service bit.
constexpr unsigned RequestServiceBit = 0x40;

// Whether message id `later` comes after `earlier`, in the ids' order of
// steps of 2 that wraps around; within a window wider than any number of
// messages that can be under way at once.
bool After(std::uint32_t later, std::uint32_t earlier)
{
    const std::uint32_t step = later - earlier;
    return step != 0 && step <= 0x10000;
}

} // namespace

struct HislipSessions::Connection {
    explicit Connection(asio::io_context &io) : Unnamed(io) {}

    Channel *Peer = nullptr;
    std::uint64_t Serial = 0;
    Session *Of = nullptr; // its session, once initialized
    bool Sync = false;
    asio::steady_timer Unnamed; // until its first message says which channel it is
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
    std::uint32_t MessageId = NoMessageId; // of the last Data, DataEnd or Trigger run
    std::uint32_t Received = NoMessageId;  // of the last one received
    std::uint64_t ClientMost = ~std::uint64_t(0); // the client's bound on a payload
    // Replies sent that the client has not said it delivered (MAV).
    bool Unread = false;
    // Between AsyncDeviceClear and DeviceClearComplete: sync messages dropped.
    bool Clearing = false;

    bool LockWaiting = false; // an AsyncLock request waits for the lock
    std::string LockKey;      // its key: empty for the exclusive lock
    // A release waits for the sync message of this id to run: it was sent
    // before the release and has not been run yet.
    std::optional<std::uint32_t> ReleaseAfter;
    bool Requesting = false; // the status byte's RQS, as last seen
    asio::steady_timer LockTimer;
    asio::steady_timer PairTimer; // until the async channel opens

    std::unique_ptr<PeerSession> Instrument; // last: it ends first, and frees a lock it holds
};

HislipSessions::HislipSessions(asio::io_context &io, Sessions &instrument) : Io(io), Instrument(instrument) {}

HislipSessions::~HislipSessions() = default;

void HislipSessions::Open(Channel &channel)
{
    auto connection = std::make_unique<Connection>(Io);
    connection->Peer = &channel;
    connection->Serial = ++Opened;
    connection->Unnamed.expires_after(Pairing);
    connection->Unnamed.async_wait([this, serial = connection->Serial](const boost::system::error_code &cancelled) {
        if (cancelled)
            return;
        for (const auto &[peer, open] : Channels)
            if (open->Serial == serial && !open->Of)
                Fatal(*open, FatalCode::InvalidInitialization,
                      "No Initialize or AsyncInitialize within " + std::to_string(Pairing.count() / 1000) + " s.");
    });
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
    for (const auto &[peer, connection] : Channels)
        connection->Unnamed.cancel();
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
        Synchronous(connection, std::move(message));
    else
        Asynchronous(connection, message);
}

// A connection's first message makes it a session's sync or async channel.
void HislipSessions::Unpaired(Connection &connection, const Message &message)
{
    connection.Unnamed.cancel();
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
    session.PairTimer.async_wait([this, id](const boost::system::error_code &cancelled) {
        if (cancelled) // the sessions may be gone
            return;
        const auto found = All.find(id);
        if (found == All.end() || found->second->AsyncChannel || !found->second->SyncChannel)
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
    session.Instrument->WatchStatus(true);
    connection.Peer->Send(EncodeMessage(MessageType::AsyncInitializeResponse, 0, VendorId));
}

void HislipSessions::Synchronous(Connection &connection, Message message)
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
        session.Received = message.Head.Parameter;
        session.Kept.push_back(std::move(message));
        Pump(session);
        return;
    case MessageType::DeviceClearComplete:
        session.Clearing = false;
        session.Kept.clear();
        session.Received = NoMessageId;
        session.MessageId = NoMessageId;
        session.Input = scpi::LineAssembler();
        session.Unterminated = false;
        session.Unread = false;
        session.Instrument->Clear();
        // Synchronized mode only: the overlap bit stays clear.
        connection.Peer->Send(EncodeMessage(MessageType::DeviceClearAcknowledge, 0, 0));
        return;
    case MessageType::Initialize:
        Fatal(connection, FatalCode::InvalidInitialization, "Initialize on an initialized channel.");
        return;
    default:
        Unexpected(connection, message, "sync");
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
        // DeviceClearComplete; a lock request waiting goes on waiting.
        session.Clearing = true;
        session.Kept.clear();
        session.Instrument->Clear();
        if (session.ReleaseAfter) // the messages it waited for are gone
            Release(session);
        peer.Send(EncodeMessage(MessageType::AsyncDeviceClearAcknowledge, 0, 0));
        // A sync channel that stopped reading behind a waiting message reads
        // again, or DeviceClearComplete would never come.
        Pump(session);
        return;
    case MessageType::AsyncLock:
        Lock(session, message);
        return;
    case MessageType::AsyncLockInfo: {
        // Whether any session of any transport holds the lock exclusively,
        // and how many hold it either way.
        const LockState locks = session.Instrument->Locks();
        peer.Send(EncodeMessage(MessageType::AsyncLockInfoResponse, locks.Exclusive ? 1 : 0,
                                std::uint32_t(locks.Holders)));
        return;
    }
    case MessageType::AsyncRemoteLocalControl:
        // No front panel to lock out: every request is taken.
        peer.Send(EncodeMessage(MessageType::AsyncRemoteLocalResponse, 0, 0));
        return;
    case MessageType::AsyncInitialize:
        Fatal(connection, FatalCode::InvalidInitialization, "AsyncInitialize on an initialized channel.");
        return;
    default:
        Unexpected(connection, message, "async");
        return;
    }
}

// What either channel may get that its session does not serve there: the
// peer's FatalError closes the channel, its Error is taken note of, and
// anything else gets Error with the code that says why.
void HislipSessions::Unexpected(Connection &connection, const Message &message, const char *channel)
{
    switch (message.Type()) {
    case MessageType::FatalError:
        connection.Peer->Close("it sent FatalError.");
        return;
    case MessageType::Error:
        return;
    default:
        Error(connection, message.Head.Type >= std::uint8_t(MessageType::FirstVendorSpecific)
                              ? ErrorCode::UnrecognizedVendorMessage
                              : ErrorCode::UnrecognizedMessageType,
              std::string("No ") + ::hislip::TypeName(message.Head.Type) + " on the " + channel + " channel.");
        return;
    }
}

// AsyncLock: a release (control 0), or a request (control 1) for the
// exclusive lock (no payload) or a share of it under the payload's key, that
// waits up to the parameter's milliseconds for the lock.
void HislipSessions::Lock(Session &session, const Message &message)
{
    Channel &peer = *session.AsyncChannel->Peer;
    const auto answer = [&peer](LockResult result) {
        peer.Send(EncodeMessage(MessageType::AsyncLockResponse, std::uint8_t(result), 0));
    };
    if (session.LockWaiting || session.ReleaseAfter) {
        answer(LockResult::Error);
        return;
    }
    if (message.Head.Control == ::hislip::LockRelease) {
        // The release's parameter is the id of the last message the client
        // sent on the sync channel: what it sent under the lock runs under
        // it, so a release waits for that message if it is yet to run.
        session.ReleaseAfter = message.Head.Parameter;
        ReleaseIfDue(session);
        return;
    }
    if (message.Head.Control != ::hislip::LockRequest) {
        Error(*session.AsyncChannel, ErrorCode::UnrecognizedControlCode, "AsyncLock's control code is 0 or 1.");
        return;
    }
    const LockState locks = session.Instrument->Locks();
    session.LockKey = message.Payload;
    if (session.LockKey.empty() ? locks.OwnExclusive : locks.OwnShared) {
        answer(LockResult::Error); // held already
        return;
    }
    if (Grant(session)) {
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
    session.LockTimer.async_wait([this, id](const boost::system::error_code &cancelled) {
        if (cancelled)
            return;
        const auto found = All.find(id);
        if (found == All.end() || !found->second->LockWaiting)
            return;
        EndLockWait(*found->second, LockResult::Failure);
    });
}

bool HislipSessions::Grant(Session &session)
{
    return session.LockKey.empty() ? session.Instrument->Lock() : session.Instrument->LockShared(session.LockKey);
}

void HislipSessions::EndLockWait(Session &session, LockResult result)
{
    session.LockWaiting = false;
    session.LockTimer.cancel();
    session.Instrument->WatchLock(false);
    if (session.AsyncChannel)
        session.AsyncChannel->Peer->Send(EncodeMessage(MessageType::AsyncLockResponse, std::uint8_t(result), 0));
}

// Frees the exclusive lock if the session holds it, else its share: Success
// or SuccessShared, Error when it holds neither.
void HislipSessions::Release(Session &session)
{
    session.ReleaseAfter.reset();
    LockResult result = LockResult::Error;
    if (session.Instrument->Unlock())
        result = LockResult::Success;
    else if (session.Instrument->UnlockShared())
        result = LockResult::SuccessShared;
    if (session.AsyncChannel)
        session.AsyncChannel->Peer->Send(EncodeMessage(MessageType::AsyncLockResponse, std::uint8_t(result), 0));
}

// A release waiting for message `last` is due once that message has run:
// it is neither kept, nor waiting in *OPC? or *WAI, nor still on its way
// (an id after the last one received; one of the first ids, before they
// wrap round, when none has been);
// or once a device clear has dropped it.
void HislipSessions::ReleaseIfDue(Session &session)
{
    if (!session.ReleaseAfter)
        return;
    // During a device clear every message before DeviceClearComplete is
    // dropped: none is left to wait for.
    if (session.Clearing) {
        Release(session);
        return;
    }
    const std::uint32_t last = *session.ReleaseAfter;
    const bool kept = std::any_of(session.Kept.begin(), session.Kept.end(),
                                  [last](const Message &m) { return m.Head.Parameter == last; });
    const bool running = session.Instrument->Waiting() && session.MessageId == last;
    // Before any message has come, every id from the first one to where the
    // ids wrap round is under way: a client that has sent nothing names 0.
    const bool underWay = session.Received == NoMessageId ? last >= FirstMessageId : After(last, session.Received);
    if (!kept && !running && !underWay)
        Release(session);
}

void HislipSessions::Pump(Session &session)
{
    while (!session.Kept.empty() && !session.Instrument->Waiting()) {
        const Message message = std::move(session.Kept.front());
        session.Kept.pop_front();
        if ((message.Head.Control & ::hislip::RmtDeliveredBit) != 0)
            session.Unread = false;
        else if (session.Unread)
            // A new message while the client has not taken the whole reply
            // to the one before it: it has given that reply up.
            Interrupt(session, message.Head.Parameter);
        session.MessageId = message.Head.Parameter;
        if (message.Type() == MessageType::Trigger)
            session.Instrument->Trigger();
        else
            Data(session, message);
        ReleaseIfDue(session);
    }
    if (!session.Kept.empty()) {
        session.WasBusy = true;
    } else if (session.WasBusy) {
        session.WasBusy = false;
        if (session.SyncChannel)
            session.SyncChannel->Peer->Idle();
    }
    ReleaseIfDue(session);
    Serve(session);
}

// The reply the client gave up has been sent whole already (its message id
// lets the client drop it); Interrupted on the sync channel marks where it
// ends, and AsyncInterrupted tells the async channel, each with the id of the
// new message.
void HislipSessions::Interrupt(Session &session, std::uint32_t messageId)
{
    session.Unread = false;
    session.SyncChannel->Peer->Send(EncodeMessage(MessageType::Interrupted, 0, messageId));
    if (session.AsyncChannel)
        session.AsyncChannel->Peer->Send(EncodeMessage(MessageType::AsyncInterrupted, 0, messageId));
}

void HislipSessions::Serve(Session &session)
{
    if (!session.AsyncChannel)
        return;
    const unsigned status = session.Instrument->StatusByte(session.Unread);
    const bool requesting = (status & RequestServiceBit) != 0;
    const bool rising = requesting && !session.Requesting;
    session.Requesting = requesting;
    if (rising)
        session.AsyncChannel->Peer->Send(EncodeMessage(MessageType::AsyncServiceRequest, std::uint8_t(status), 0));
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
    if (session.LockWaiting && Grant(session))
        EndLockWait(session, LockResult::Success);
}

} // namespace server::hislip
