/*
 * Decodes the call records of core connections, runs them on the links each connection owns and
 * sends the replies, with at most one call waiting per connection. Receive() queues a record and
 * Pump() answers from the front, through Answer() and Dispatch(), until a handler installs a wait.
 * A timer, a session's wake, an abort or the opening of an interrupt channel then leads to
 * EndWait(), which sends the delayed reply and pumps the queue again. Since the connection's later
 * calls stay queued meanwhile, the Link pointers that a wait captures remain valid. Open() must
 * come before Receive(), and Close() drops the wait before it destroys the links.
 */
#include "Links.h"

#include "LineAssembler.h"
#include "Outbox.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>
#include <vector>

namespace server::vxi11 {

namespace {

// How long opening an interrupt channel may take.
constexpr std::uint32_t InterruptOpening = 5000;
// The status byte's request-service bit.
constexpr unsigned RequestServiceBit = 0x40;

// Compares without regard to case. The four-iterator std::equal returns false when the lengths
// differ, so a mere prefix does not match.
bool SameName(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // tolower() is undefined for negative values other than EOF, which a plain char above 0x7F
        // may be, hence the casts.
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

// Held through a unique_ptr in All, so its address stays the same while the map changes. Its
// session and the functions of a wait refer to it by that address.
struct Links::Link final : Peer {
    Link(Links &links, Connection &owner, std::int32_t id) : All(links), Owner(owner), Id(id) {}

    // Called by the session through Peer. It may end the connection's wait and run queued calls,
    // one of which may destroy this very link.
    void Wake() override { All.Woken(*this); }

    Links &All;
    Connection &Owner;
    const std::int32_t Id;

    scpi::LineAssembler Input;  // the message being written, up to its LF or END
    bool Unterminated = false;  // bytes written since the last LF

    std::deque<std::string> Output; // the response messages not yet read
    std::size_t Offset = 0;         // of the first one, read already
    // Must change together with Owner.Unread: Keep() adds to both, Read() and device_clear
    // subtract from both, and Destroy() takes the remainder from the owner.
    std::size_t Unread = 0;         // bytes in all of them (counted in the connection's too)

    bool ServiceRequests = false; // device_enable_srq
    // Kept so that only a change from clear to set sends a service request, not every look at a
    // bit that stays set.
    bool Requesting = false;      // the status byte requested service when last seen
    std::string Handle;           // given back with each service request

    std::unique_ptr<PeerSession> Session; // last: it ends first, and frees a lock it holds
};

// One unanswered call. Destroying it also cancels its timer, so dropping the object is enough to
// forget the call without a reply.
struct Links::Waiting {
    explicit Waiting(asio::io_context &io) : Timer(io) {}

    std::uint32_t Xid = 0;
    std::int32_t Link = 0; // 0: no link's (create_link's, create_intr_chan's)
    std::int32_t TimeoutError = 0;
    // Tells this wait from a later one of the same client, for callbacks that arrive after their
    // own wait has ended.
    std::uint64_t Serial = 0;
    // May have an effect: for a lock it takes the lock when it can. A true result must therefore
    // be followed by EndWait(), as TryWaiting() does.
    std::function<bool()> Ready;
    // Writes only the procedure's results, since EndWait() has written the accepted-reply header
    // before it. It gets 0 or the error that ended the wait.
    std::function<void(rpc::XdrWriter &, std::int32_t)> Finish;
    asio::steady_timer Timer;
};

struct Links::Connection {
    Client *Peer = nullptr;
    std::deque<std::string> Queue; // calls that came while one waits
    std::unique_ptr<Waiting> Wait;
    // Set when Pump() stops at a waiting call, cleared when EndWait() reports Idle(), so that
    // Idle() is called once for each busy spell.
    bool WasBusy = false;
    std::vector<std::int32_t> Ids; // its links
    std::size_t Unread = 0;        // bytes of its links' replies not yet read

    std::unique_ptr<InterruptChannel> Interrupt;
    // Separates an opening that failed from one still under way, as Interrupt is null in both
    // cases.
    bool InterruptFailed = false;
    // The program and version the client named in create_intr_chan, used to address each later
    // service request to it.
    std::uint32_t InterruptProgram = 0;
    std::uint32_t InterruptVersion = 0;
};

Links::Links(asio::io_context &io, Sessions &instrument, std::uint16_t abortPort)
    : Io(io), Instrument(instrument), AbortPort(abortPort)
{
}

Links::~Links() = default;

void Links::Open(Client &client)
{
    auto connection = std::make_unique<Connection>();
    connection->Peer = &client;
    // The client's address is the key and Peer points back to it, so the client has to outlive
    // this entry, which Close() removes.
    Clients[&client] = std::move(connection);
}

void Links::Close(Client &client)
{
    const auto found = Clients.find(&client);
    if (found == Clients.end())
        return;
    Connection &connection = *found->second;
    // The wait goes first, because its functions hold pointers to the links destroyed next.
    connection.Wait.reset();
    // A copy is walked, since Destroy() erases each number from connection.Ids itself.
    for (const std::int32_t id : std::vector<std::int32_t>(connection.Ids))
        Destroy(id);
    Clients.erase(found);
}

void Links::Stop()
{
    // No reply is sent and no queue is pumped here; with the waits go their timers, so none of
    // them is left to keep the io_context busy.
    for (const auto &[client, connection] : Clients)
        connection->Wait.reset();
}

bool Links::Busy(const Client &client) const
{
    const auto found = Clients.find(&client);
    return found != Clients.end() && (found->second->Wait || !found->second->Queue.empty());
}

// A record from a client that was never opened, or is closed already, is dropped. Otherwise it
// always passes through the queue, even when nothing waits, which keeps the replies in the order
// of the calls.
void Links::Receive(Client &client, std::string record)
{
    const auto found = Clients.find(&client);
    if (found == Clients.end())
        return;
    Connection &connection = *found->second;
    connection.Queue.push_back(std::move(record));
    Pump(connection);
}

// Answers the connection's calls in order until one has to wait.
void Links::Pump(Connection &connection)
{
    while (!connection.Wait && !connection.Queue.empty()) {
        // Moved out and popped before it is answered, since answering can end a wait and enter
        // Pump() again, which must not find the same record. The local string also keeps alive the
        // string_views that the handlers take from it.
        const std::string record = std::move(connection.Queue.front());
        connection.Queue.pop_front();
        Answer(connection, record);
    }
    if (connection.Wait)
        connection.WasBusy = true;
}

void Links::Answer(Connection &connection, const std::string &record)
{
    rpc::XdrWriter out(true);
    rpc::ServeCall(record, CoreProgram, ProgramVersion, out,
                   [&](const rpc::Call &call, rpc::XdrReader &arguments) { Dispatch(connection, call, arguments, out); });
    // A call that waits has written nothing: its reply comes when the wait
    // ends (which may have been already).
    if (!out.Empty())
        connection.Peer->Send(out.Record());
}

// A link of another connection gives null just like a number not in use, so the caller answers
// both with InvalidLink.
Links::Link *Links::Find(Connection &connection, std::int32_t id)
{
    const auto found = All.find(id);
    if (found == All.end() || &found->second->Owner != &connection)
        return nullptr;
    return found->second.get();
}

// Ends the link's session with it. A wait that refers to the link must have ended before, since
// its functions would be left with a dangling pointer; an unknown number is ignored.
void Links::Destroy(std::int32_t id)
{
    const auto found = All.find(id);
    if (found == All.end())
        return;
    Connection &owner = found->second->Owner;
    // Gives the connection back its allowance for replies nobody will read now; otherwise they
    // would count against MostUnread for as long as it is open.
    owner.Unread -= found->second->Unread;
    std::vector<std::int32_t> &ids = owner.Ids;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    All.erase(found);
}

// The handlers read their arguments before they write to `out`, so arguments that prove malformed
// leave no half-written reply. A handler that starts a wait leaves `out` empty, which is how
// Answer() knows to send nothing yet.
void Links::Dispatch(Connection &connection, const rpc::Call &call, rpc::XdrReader &arguments, rpc::XdrWriter &out)
{
    namespace p = procedure;
    // Device_GenericParms: the link, then flags and timeouts that these
    // procedures, which never wait, need not heed.
    const auto generic = [&]() -> Link * {
        const std::int32_t id = arguments.I32();
        arguments.I32();
        arguments.U32();
        arguments.U32();
        return Find(connection, id);
    };
    switch (call.Procedure) {
    case p::Null:
        rpc::AcceptSuccess(out, call.Xid);
        return;
    case p::CreateLink:
        CreateLink(connection, call, arguments, out);
        return;
    case p::DeviceWrite:
        Write(connection, call, arguments, out);
        return;
    case p::DeviceRead:
        Read(connection, call, arguments, out);
        return;
    case p::DeviceReadStb: {
        Link *link = generic();
        rpc::AcceptSuccess(out, call.Xid);
        out.I32(link ? error::None : error::InvalidLink);
        // The session is told whether a reply is unread, because Output is kept here and not in
        // the session.
        out.U32(link ? link->Session->StatusByte(!link->Output.empty()) : 0);
        return;
    }
    case p::DeviceTrigger:
    case p::DeviceClear:
    case p::DeviceRemote:
    case p::DeviceLocal: {
        // Four procedures share the argument layout and the reply. Remote and local only check the
        // link; trigger and clear also act on the session.
        Link *link = generic();
        if (link && call.Procedure == p::DeviceTrigger) {
            link->Session->Trigger();
            RequestService(*link);
        } else if (link && call.Procedure == p::DeviceClear) {
            link->Session->Clear();
            // A new assembler forgets a half-written message, so the next write starts a fresh one
            // instead of being joined to the old bytes.
            link->Input = scpi::LineAssembler();
            link->Unterminated = false;
            link->Output.clear();
            // Taken from the connection's total before the link's own count is set to zero on the
            // next line.
            link->Owner.Unread -= link->Unread;
            link->Offset = link->Unread = 0;
        }
        rpc::AcceptSuccess(out, call.Xid);
        out.I32(link ? error::None : error::InvalidLink);
        return;
    }
    case p::DeviceLock:
        Lock(connection, call, arguments, out);
        return;
    case p::DeviceUnlock: {
        Link *link = Find(connection, arguments.I32());
        rpc::AcceptSuccess(out, call.Xid);
        // The lock is released only when the link is known; Unlock() returning false becomes
        // NoLockHeld.
        out.I32(!link ? error::InvalidLink : link->Session->Unlock() ? error::None : error::NoLockHeld);
        return;
    }
    case p::DeviceEnableSrq: {
        Link *link = Find(connection, arguments.I32());
        const bool enable = arguments.Bool();
        const std::string_view handle = arguments.Opaque(MostHandle);
        if (link) {
            link->ServiceRequests = enable;
            link->Handle = handle;
            // Forgets the last state, so that a request-service bit already set counts as newly
            // risen in the RequestService() below and is reported at once.
            link->Requesting = false;
            link->Session->WatchStatus(enable);
            RequestService(*link);
        }
        rpc::AcceptSuccess(out, call.Xid);
        out.I32(link ? error::None : error::InvalidLink);
        return;
    }
    case p::DeviceDocmd: {
        Link *link = Find(connection, arguments.I32());
        arguments.I32(); // flags
        arguments.U32(); // io_timeout
        arguments.U32(); // lock_timeout
        arguments.I32(); // cmd
        arguments.Bool(); // network_order
        arguments.I32(); // datasize
        // The arguments are read through to the last one although none is used, so a malformed
        // call is still noticed before the answer.
        arguments.Opaque(MostRecord); // data_in
        rpc::AcceptSuccess(out, call.Xid);
        out.I32(link ? error::NotSupported : error::InvalidLink);
        out.Opaque({});
        return;
    }
    case p::DestroyLink: {
        const std::int32_t id = arguments.I32();
        const bool known = Find(connection, id) != nullptr;
        if (known) // another connection's link is not this one's to end
            Destroy(id);
        rpc::AcceptSuccess(out, call.Xid);
        out.I32(known ? error::None : error::InvalidLink);
        return;
    }
    case p::CreateInterruptChannel:
        CreateInterrupt(connection, call, arguments, out);
        return;
    case p::DestroyInterruptChannel: {
        // Noted before the reset, which leaves the pointer null whether or not a channel was open.
        const bool open = connection.Interrupt != nullptr;
        connection.Interrupt.reset();
        rpc::AcceptSuccess(out, call.Xid);
        out.I32(open ? error::None : error::ChannelNotEstablished);
        return;
    }
    default:
        rpc::ProcedureUnavailable(out, call.Xid);
        return;
    }
}

void Links::CreateLink(Connection &connection, const rpc::Call &call, rpc::XdrReader &arguments, rpc::XdrWriter &out)
{
    arguments.I32(); // clientId, which only the client uses
    const bool lockDevice = arguments.Bool();
    const std::uint32_t lockTimeout = arguments.U32();
    const std::string_view device = arguments.String(MostDeviceName);

    const auto reply = [this](rpc::XdrWriter &to, std::int32_t error, std::int32_t id) {
        to.I32(error);
        to.I32(id);
        to.U32(AbortPort);
        to.U32(MostReceive);
    };
    // The name is checked first, then the room for one more link; a refusal creates no session and
    // answers with link 0.
    std::int32_t refused = error::None;
    if (!SameName(device, DeviceName))
        refused = error::DeviceNotAccessible;
    else if (connection.Ids.size() >= MostLinksPerConnection || All.size() >= MostLinks)
        refused = error::OutOfResources;
    if (refused != error::None) {
        rpc::AcceptSuccess(out, call.Xid);
        reply(out, refused, 0);
        return;
    }

    // Numbers run from 1 to INT32_MAX and start again at 1, so 0 stays free to mean no link. After
    // a wrap, numbers still in use are skipped: with links 1 and 2 open, INT32_MAX is followed by
    // 3.
    do
        LastLink = LastLink == INT32_MAX ? 1 : LastLink + 1;
    while (All.count(LastLink) != 0);
    const std::int32_t id = LastLink;
    auto made = std::make_unique<Link>(*this, connection, id);
    Link &link = *made;
    // The link has to exist before its session, which is given the link as the Peer to wake.
    link.Session = Instrument.Open(connection.Peer->Name(), link);
    All[id] = std::move(made);
    connection.Ids.push_back(id);

    // The lock is tried only when asked for. If it is held elsewhere and lockTimeout is 0, the new
    // link is destroyed again and the client gets DeviceLocked with link 0.
    const bool locked = !lockDevice || link.Session->Lock();
    if (locked || lockTimeout == 0) {
        if (!locked)
            Destroy(id);
        rpc::AcceptSuccess(out, call.Xid);
        reply(out, locked ? error::None : error::DeviceLocked, locked ? id : 0);
        return;
    }
    // The wait is no link's yet: the client has not been told its number.
    WaitForLock(connection, call, 0, link, lockTimeout, [this, id, reply](rpc::XdrWriter &to, std::int32_t error) {
        if (error != error::None)
            Destroy(id);
        reply(to, error, error == error::None ? id : 0);
    });
}

void Links::Write(Connection &connection, const rpc::Call &call, rpc::XdrReader &arguments, rpc::XdrWriter &out)
{
    // Arguments are read strictly in their order on the wire, each read moving the reader on, so
    // even the unused lock_timeout has to be consumed.
    const std::int32_t id = arguments.I32();
    const std::uint32_t ioTimeout = arguments.U32();
    arguments.U32(); // lock_timeout: the lock keeps others from changing the device, not from writing
    const std::int32_t flags = arguments.I32();
    const std::string_view data = arguments.Opaque(MostRecord);

    Link *link = Find(connection, id);
    if (!link) {
        rpc::AcceptSuccess(out, call.Xid);
        out.I32(error::InvalidLink);
        out.U32(0);
        return;
    }
    const bool end = (flags & flag::End) != 0;
    // While a message waits in *OPC? or *WAI, the next one waits for it,
    // as a device that reads no more input meanwhile (its bytes kept).
    if (link->Session->Waiting()) {
        // The wait gets its own copy of the data, since the view points into the record, which is
        // gone once Answer() returns. On a timeout or an abort nothing is run and the reply tells
        // of 0 bytes taken.
        Wait(connection, call, id, ioTimeout, error::IoTimeout, [link] { return !link->Session->Waiting(); },
             [this, link, end, data = std::string(data)](rpc::XdrWriter &to, std::int32_t error) {
                 if (error == error::None)
                     RunMessages(*link, data, end);
                 to.I32(error);
                 to.U32(error == error::None ? std::uint32_t(data.size()) : 0);
             });
        return;
    }
    RunMessages(*link, data, end);
    rpc::AcceptSuccess(out, call.Xid);
    out.I32(error::None);
    out.U32(std::uint32_t(data.size()));
}

// Runs the messages that the bytes end: each LF ends one, and so does END.
void Links::RunMessages(Link &link, std::string_view data, bool end)
{
    const auto run = [&link](const std::vector<scpi::LineAssembler::Event> &events) {
        for (const scpi::LineAssembler::Event &event : events) {
            if (event.Overrun)
                link.Session->InputOverrun();
            else
                link.All.Keep(link, link.Session->Execute(event.Line));
        }
    };
    if (!data.empty()) {
        // Only the last byte matters. "*IDN?\n" with END runs one message, as its LF has ended it
        // already; "*IDN?" with END leaves this true, and the LF fed below ends it. An empty write
        // leaves the flag alone, so END by itself can still end a message begun by an earlier
        // write.
        link.Unterminated = data.back() != '\n';
        run(link.Input.Feed(data));
    }
    if (end && link.Unterminated) {
        link.Unterminated = false;
        run(link.Input.Feed("\n"));
    }
    // Done once after all the messages, when their replies are in Output and can show in the
    // status byte.
    RequestService(link);
}

void Links::Keep(Link &link, std::string output)
{
    if (output.empty())
        return;
    // The bound holds for the connection, whatever its links.
    Connection &owner = link.Owner;
    // A reply is kept whatever its size when nothing else is unread, so one larger than MostUnread
    // can still be fetched. With replies unread already, the sum must stay within the bound, or
    // this reply is dropped and the connection closed.
    if (owner.Unread > 0 && owner.Unread + output.size() > MostUnread) {
        owner.Peer->Close("its replies went unread (" + std::to_string(owner.Unread) + " bytes waiting).");
        return;
    }
    link.Unread += output.size();
    owner.Unread += output.size();
    link.Output.push_back(std::move(output));
}

void Links::Read(Connection &connection, const rpc::Call &call, rpc::XdrReader &arguments, rpc::XdrWriter &out)
{
    const std::int32_t id = arguments.I32();
    const std::uint32_t requestSize = arguments.U32();
    const std::uint32_t ioTimeout = arguments.U32();
    arguments.U32(); // lock_timeout
    const std::int32_t flags = arguments.I32();
    const char termChar = char(arguments.I32());

    Link *link = Find(connection, id);
    // Serves both the immediate and the delayed answer. A wait that ended in an error gives that
    // error, no reason and no data, and consumes nothing.
    const auto finish = [link, requestSize, flags, termChar](rpc::XdrWriter &to, std::int32_t error) {
        if (error != error::None || link->Output.empty()) {
            to.I32(error);
            to.I32(0);
            to.Opaque({});
            return;
        }
        // The bytes of one response message, up to requestSize, or to the
        // termChar when it is set.
        const std::string &response = link->Output.front();
        const std::size_t left = response.size() - link->Offset;
        // With "1.25\n" unread and a requestSize of 3, this read returns "1.2" with RequestCount
        // and leaves Offset at 3. The next, asking for 10, returns the other 2 bytes with End, and
        // the message is popped.
        std::size_t size = std::min<std::size_t>(left, requestSize);
        std::int32_t why = 0;
        if ((flags & flag::TermCharSet) != 0) {
            const std::size_t at = response.find(termChar, link->Offset);
            // The termChar counts only within the bytes about to be returned, and is returned with
            // them: for "1,2\n" and ',' the position is 1 and size becomes 2. With a requestSize
            // of 1 it is not reached, and RequestCount alone is given.
            if (at != std::string::npos && at - link->Offset < size) {
                size = at - link->Offset + 1;
                why |= reason::TermChar;
            }
        }
        // Reasons add up: a message of 4 bytes read with a requestSize of 4 gives both
        // RequestCount and End.
        if (size == requestSize)
            why |= reason::RequestCount;
        if (size == left)
            why |= reason::End;
        to.I32(error::None);
        to.I32(why);
        to.Opaque(std::string_view(response).substr(link->Offset, size));
        link->Offset += size;
        link->Unread -= size;
        link->Owner.Unread -= size;
        // Popped only when read to its end, so one read never joins the bytes of two messages.
        if (link->Offset == response.size()) {
            link->Output.pop_front();
            link->Offset = 0;
        }
    };
    if (!link) {
        rpc::AcceptSuccess(out, call.Xid);
        out.I32(error::InvalidLink);
        out.I32(0);
        out.Opaque({});
        return;
    }
    if (!link->Output.empty()) {
        rpc::AcceptSuccess(out, call.Xid);
        finish(out, error::None);
        return;
    }
    // Queued calls of this connection cannot run meanwhile, so the reply has to come from Woken(),
    // when a message that was waiting in the session goes on.
    Wait(connection, call, id, ioTimeout, error::IoTimeout, [link] { return !link->Output.empty(); }, finish);
}

void Links::Lock(Connection &connection, const rpc::Call &call, rpc::XdrReader &arguments, rpc::XdrWriter &out)
{
    const std::int32_t id = arguments.I32();
    const std::int32_t flags = arguments.I32();
    const std::uint32_t lockTimeout = arguments.U32();

    Link *link = Find(connection, id);
    std::int32_t error = error::None;
    if (!link)
        error = error::InvalidLink;
    else if (!link->Session->Lock())
        error = error::DeviceLocked;
    // Waiting needs both the flag and a timeout above 0; otherwise DeviceLocked is the immediate
    // answer. This error also implies that the link was found, so it may be dereferenced.
    if (error == error::DeviceLocked && (flags & flag::WaitLock) != 0 && lockTimeout > 0) {
        WaitForLock(connection, call, id, *link, lockTimeout,
                    [](rpc::XdrWriter &to, std::int32_t ended) { to.I32(ended); });
        return;
    }
    rpc::AcceptSuccess(out, call.Xid);
    out.I32(error);
}

// The interrupt channel goes to the port the client names on the client's
// own address, whatever host address the call gives: no client can make the
// instrument connect to another machine.
void Links::CreateInterrupt(Connection &connection, const rpc::Call &call, rpc::XdrReader &arguments,
                            rpc::XdrWriter &out)
{
    arguments.U32(); // hostAddr
    const std::uint32_t port = arguments.U32();
    const std::uint32_t program = arguments.U32();
    const std::uint32_t version = arguments.U32();
    const std::int32_t family = arguments.I32(); // DEVICE_TCP 0, DEVICE_UDP 1

    std::int32_t error = error::None;
    // The first check that fails decides the error. After them the port is within 1 to 65535, so
    // narrowing it to 16 bits below loses nothing.
    if (connection.Interrupt)
        error = error::ChannelAlreadyEstablished;
    else if (family != 0)
        error = error::NotSupported;
    else if (port == 0 || port > 65535)
        error = error::Parameter;
    if (error != error::None) {
        rpc::AcceptSuccess(out, call.Xid);
        out.I32(error);
        return;
    }
    connection.InterruptProgram = program;
    connection.InterruptVersion = version;
    connection.InterruptFailed = false;
    Connection *opening = &connection;
    // Installed before OpenInterrupt() is called, because its callback may run at once and looks
    // for this wait.
    Wait(connection, call, 0, InterruptOpening, error::ChannelNotEstablished,
         [opening] { return opening->Interrupt || opening->InterruptFailed; },
         [opening](rpc::XdrWriter &to, std::int32_t ended) {
             if (ended == error::None && !opening->Interrupt)
                 ended = error::ChannelNotEstablished;
             to.I32(ended);
         });
    // Both are copied to find the connection again later: the callback may come after it has
    // closed, when a reference to it would dangle.
    const std::uint64_t serial = connection.Wait->Serial;
    const Client *client = connection.Peer;
    connection.Peer->OpenInterrupt(std::uint16_t(port), [this, client, serial](std::unique_ptr<InterruptChannel> channel) {
        // Still the same call waiting: not timed out, not closed.
        const auto found = Clients.find(client);
        if (found == Clients.end() || !found->second->Wait || found->second->Wait->Serial != serial)
            return;
        Connection &opened = *found->second;
        // Had the wait ended already, the return above would have dropped the channel, closing it
        // with its unique_ptr. A client told that opening failed is thus never left with a
        // channel.
        opened.Interrupt = std::move(channel);
        opened.InterruptFailed = opened.Interrupt == nullptr;
        TryWaiting(opened);
    });
}

// Stores the call and starts its timer without testing `ready`, so the caller has to find first
// that it must wait. The connection must have no other wait, which Pump() ensures by stopping at
// the first.
void Links::Wait(Connection &connection, const rpc::Call &call, std::int32_t link, std::uint32_t milliseconds,
                 std::int32_t timeoutError, std::function<bool()> ready,
                 std::function<void(rpc::XdrWriter &, std::int32_t)> finish)
{
    static std::uint64_t serials = 0;
    auto waiting = std::make_unique<Waiting>(Io);
    waiting->Xid = call.Xid;
    waiting->Link = link;
    waiting->TimeoutError = timeoutError;
    waiting->Serial = ++serials;
    waiting->Ready = std::move(ready);
    waiting->Finish = std::move(finish);
    const std::uint64_t serial = waiting->Serial;
    const Client *client = connection.Peer;
    waiting->Timer.expires_after(std::chrono::milliseconds(milliseconds));
    // Cancelling cannot call back a handler that has already been queued with success. The serial
    // catches that one, as it no longer matches once the wait has ended or been replaced.
    waiting->Timer.async_wait([this, client, serial](const boost::system::error_code &cancelled) {
        if (cancelled)
            return;
        const auto found = Clients.find(client);
        if (found == Clients.end() || !found->second->Wait || found->second->Wait->Serial != serial)
            return;
        EndWait(*found->second, found->second->Wait->TimeoutError);
    });
    connection.Wait = std::move(waiting);
}

void Links::WaitForLock(Connection &connection, const rpc::Call &call, std::int32_t waiting, Link &link,
                        std::uint32_t milliseconds, std::function<void(rpc::XdrWriter &, std::int32_t)> finish)
{
    // The session watches the lock from here until the wait finishes, so that its wake leads
    // through TryWaiting() to another attempt at Lock().
    link.Session->WatchLock(true);
    Wait(connection, call, waiting, milliseconds, error::DeviceLocked, [&link] { return link.Session->Lock(); },
         [&link, finish = std::move(finish)](rpc::XdrWriter &to, std::int32_t error) {
             // Before `finish`, because create_link's destroys the link when the wait failed.
             link.Session->WatchLock(false);
             finish(to, error);
         });
}

void Links::TryWaiting(Connection &connection)
{
    if (connection.Wait && connection.Wait->Ready())
        EndWait(connection, error::None);
}

void Links::EndWait(Connection &connection, std::int32_t error)
{
    // Taken out of the connection first, so it no longer counts as waiting when Pump() runs the
    // queued calls, one of which may install a wait of its own.
    const std::unique_ptr<Waiting> waiting = std::move(connection.Wait);
    waiting->Timer.cancel();
    rpc::XdrWriter out(true);
    rpc::AcceptSuccess(out, waiting->Xid);
    waiting->Finish(out, error);
    // Sent before the queue is pumped, or the replies to later calls would overtake this one.
    connection.Peer->Send(out.Record());
    Pump(connection);
    // Pump() may have stopped at another waiting call; then the connection stays busy, and the
    // EndWait() of that call comes here again.
    if (!Busy(*connection.Peer) && connection.WasBusy) {
        connection.WasBusy = false;
        connection.Peer->Idle();
    }
}

void Links::Woken(Link &link)
{
    // Output of the resumed message is stored first, so that both the status byte and a waiting
    // read see it in the steps below.
    if (link.Session->Waiting())
        Keep(link, link.Session->Continue());
    RequestService(link);
    // Last, since ending the wait can run a queued destroy_link and free this link. The wait tried
    // is the connection's, whichever of its links it belongs to.
    TryWaiting(link.Owner);
}

// Calls device_intr_srq on the link's connection's interrupt channel when
// the link's status byte has come to request service.
void Links::RequestService(Link &link)
{
    if (!link.ServiceRequests)
        return;
    // A status byte of 0x50 has the bit set (0x50 & 0x40 is 0x40) and 0x10 has not. Going from
    // 0x10 to 0x50 sends one request, and staying at 0x50 sends no more.
    const bool requesting = (link.Session->StatusByte(!link.Output.empty()) & RequestServiceBit) != 0;
    const bool rising = requesting && !link.Requesting;
    // Recorded even when no channel is open, so a rise that happened without one is not reported
    // when a channel opens later.
    link.Requesting = requesting;
    Connection &connection = link.Owner;
    if (!rising || !connection.Interrupt)
        return;
    rpc::XdrWriter call(true);
    rpc::BeginCall(call, {++LastXid, connection.InterruptProgram, connection.InterruptVersion,
                          procedure::DeviceInterruptSrq});
    call.Opaque(link.Handle);
    connection.Interrupt->Send(call.Record());
}

std::optional<std::string> Links::ReceiveAbort(std::string_view record)
{
    rpc::XdrWriter out(true);
    const bool call = rpc::ServeCall(record, AbortProgram, ProgramVersion, out,
                                     [&](const rpc::Call &abort, rpc::XdrReader &arguments) {
        if (abort.Procedure == procedure::Null) {
            rpc::AcceptSuccess(out, abort.Xid);
            return;
        }
        if (abort.Procedure != procedure::DeviceAbort) {
            rpc::ProcedureUnavailable(out, abort.Xid);
            return;
        }
        const std::int32_t id = arguments.I32();
        // Looked up in All and not with Find(), since an abort channel has no Connection here that
        // could own the link.
        const auto found = All.find(id);
        if (found != All.end()) {
            // The link's waiting read, write or lock ends, answered first.
            Connection &owner = found->second->Owner;
            // Only a wait of this very link ends, not one of another link on the same connection.
            // Waits marked with link 0 cannot be reached this way, as no link has that number.
            if (owner.Wait && owner.Wait->Link == id)
                EndWait(owner, error::Abort);
        }
        rpc::AcceptSuccess(out, abort.Xid);
        out.I32(found != All.end() ? error::None : error::InvalidLink);
    });
    if (!call)
        return std::nullopt;
    return out.Record();
}

} // namespace server::vxi11
