// The session's message driver: a message run unit by unit, each header found
// in the command tables, the replies joined, the errors reported, and the
// acquisition observed before every unit.
#include "Session.h"

#include "Commands.h"
#include "HeaderTree.h"

#include <algorithm>
#include <utility>

namespace scpi {

namespace {

// The bytes a program message may hold: printable ASCII and tabs.
bool Printable(std::string_view message)
{
    // Bytes from 0x80 up fail whether char is signed or not: as negative values they are under
    // 0x20, otherwise over 0x7E.
    return std::all_of(message.begin(), message.end(), [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}

} // namespace

struct Session::Command {
    std::vector<Node> Nodes; // for a common command: one, its name
    bool Common = false;
    bool Query = false;
    void (*Run)(Session &, const Params &);
};

const std::vector<Session::Command> &Session::Commands()
{
    static const std::vector<Command> commands = [] {
        std::vector<Command> table;
        for (const std::span<const Entry> entries : {CommonCommands(), DeviceCommands(), TriggerCommands()}) {
            for (const Entry &entry : entries) {
                Command command;
                command.Common = entry.Pattern[0] == '*';
                if (command.Common)
                    command.Nodes.push_back(MakeNode(entry.Pattern + 1, false));
                else
                    command.Nodes = ParseHeaderPattern(entry.Pattern);
                command.Query = entry.Query;
                command.Run = entry.Run;
                table.push_back(std::move(command));
            }
        }
        return table;
    }();
    return commands;
}

Session::Session(Instrument &instrument, std::string name)
    : Shared(instrument), Connection(instrument.Connect()), Name(std::move(name))
{
    const AcquisitionState state = Shared.Dev.Acquisition();
    SeenRun = SeenFailedRun = SeenTriggeredRun = state.Run;
}

Session::~Session()
{
    Shared.Disconnect(Connection);
}

std::string Session::Execute(std::string_view message)
{
    if (Current.Active) {
        Pending.emplace_back(message);
        return {};
    }
    Begin(message);
    return Drive();
}

bool Session::Waiting() const
{
    return Current.Active && Current.WaitRun != 0;
}

std::string Session::Continue()
{
    if (!Waiting())
        return {};
    const AcquisitionState state = Shared.Dev.Acquisition();
    if (state.Running && state.Run == Current.WaitRun)
        return {};
    if (Current.WaitReplies)
        Reply("1");
    Current.WaitRun = 0;
    return Drive();
}

std::vector<std::string> Session::ErrorsSince(std::uint64_t mark) const
{
    std::vector<std::string> replies;
    for (const Error &error : Errors.Since(mark))
        replies.push_back(ErrorReply(error));
    return replies;
}

void Session::InputOverrun()
{
    Report(MakeError(-363));
}

void Session::Begin(std::string_view text)
{
    if (!Printable(text)) {
        Report(MakeError(-101));
        return;
    }
    // What a large reply (a block of samples) left is not kept for the next message.
    constexpr std::size_t KeptReply = 64 * 1024;
    Current.Active = true;
    Current.Reader.Reset(text);
    Current.Path.clear();
    Current.Replies.clear();
    if (Current.Replies.capacity() > KeptReply)
        Current.Replies.shrink_to_fit();
    Current.Replied = false;
    Current.WaitRun = 0;
    Current.WaitReplies = false;
}

std::string Session::Drive()
{
    std::string out;
    while (true) {
        if (Current.Active) {
            RunUnits();
            if (Current.WaitRun != 0)
                return out;
            if (Current.Replied) {
                // The first message's replies go out as they are when they are
                // large, instead of being copied.
                if (out.empty() && Current.Replies.size() > 4096)
                    out = std::move(Current.Replies);
                else
                    out += Current.Replies;
                out += '\n';
            }
            Current.Active = false;
        }
        if (Pending.empty())
            return out;
        const std::string next = std::move(Pending.front());
        Pending.pop_front();
        Begin(next);
    }
}

void Session::RunUnits()
{
    while (true) {
        try {
            if (!Current.Reader.Next(Parsed))
                return;
            Observe();
            Dispatch(Parsed);
        } catch (const Failure &failure) {
            Report(failure.Reason);
            // After a command error the parser cannot trust what follows: the
            // rest of the message is discarded. Other errors end their unit only.
            if (EventBit(failure.Reason.Code) == esr::CommandError)
                return;
        }
        if (Current.WaitRun != 0)
            return;
    }
}

void Session::Dispatch(const Unit &unit)
{
    const Header &head = unit.Head;
    // The header's nodes from the root: as given when it starts there (the
    // usual case, which copies nothing), else after the path.
    const bool fromRoot = head.Common || head.Rooted || Current.Path.empty();
    if (!fromRoot) {
        Resolved.assign(Current.Path.begin(), Current.Path.end());
        Resolved.insert(Resolved.end(), head.Nodes.begin(), head.Nodes.end());
    }
    const std::vector<Mnemonic> &nodes = fromRoot ? head.Nodes : Resolved;

    const Command *found = nullptr;
    for (const Command &command : Commands()) {
        if (command.Query != head.Query || command.Common != head.Common)
            continue;
        if (head.Common ? (!head.Nodes[0].HasSuffix && head.Nodes[0].Name == command.Nodes[0].Form)
                        : Matches(command.Nodes, nodes)) {
            found = &command;
            break;
        }
    }
    if (!found)
        Fail(-113);
    if (!head.Common) {
        for (const Mnemonic &node : nodes)
            if (node.HasSuffix && node.Suffix != 1)
                Fail(-114);
        // A header without a leading ':' after this one starts where this one's
        // last node is.
        Current.Path.assign(nodes.begin(), nodes.end() - 1);
    }
    found->Run(*this, unit.Params);
}

void Session::Report(const Error &error)
{
    if (!Errors.Push(error))
        Status.Esr |= esr::DeviceError; // the overflow's own class
    Status.Esr |= EventBit(error.Code);
}

// The acquisition moves on by itself; what it did since this session last
// looked reaches the registers and the queue here, before every unit, so that
// nothing is missed however long the session was idle.
void Session::Observe()
{
    const AcquisitionState state = Shared.Dev.Acquisition();
    // Started since, and triggered since: rising edges of the condition's bits.
    if (state.Run > SeenRun) {
        if (state.Armed)
            Status.OperationEvent |= operation::WaitingForTrigger;
        SeenRun = state.Run;
    }
    if (state.Triggered && state.Run > SeenTriggeredRun) {
        Status.OperationEvent |= operation::Measuring;
        SeenTriggeredRun = state.Run;
    }
    if (!state.Running && !state.End.Succeeded() && state.Run > SeenFailedRun) {
        SeenFailedRun = state.Run;
        Status.QuestionableEvent |= questionable::Incomplete;
        if (state.Run == StartedRun) {
            try {
                Check(state.End);
            } catch (const Failure &failure) {
                Report(failure.Reason);
            }
        }
    }
    if (OpcRun != 0 && !(state.Running && state.Run == OpcRun)) {
        Status.Esr |= esr::OperationComplete;
        OpcRun = 0;
    }
}

std::string &Session::NextReply()
{
    if (Current.Replied)
        Current.Replies += ';';
    Current.Replied = true;
    return Current.Replies;
}

void Session::Reply(std::string_view text)
{
    NextReply() += text;
}

void Session::WaitForAcquisition(bool reply)
{
    const AcquisitionState state = Shared.Dev.Acquisition();
    if (!state.Running) {
        if (reply)
            Reply("1");
        return;
    }
    Current.WaitRun = state.Run;
    Current.WaitReplies = reply;
}

unsigned Session::StatusByte(bool repliesUnread)
{
    Observe();
    return Status.StatusByte(Errors.Count() > 0, (Current.Active && Current.Replied) || repliesUnread);
}

void Session::Clear()
{
    Pending.clear();
    Current.Active = false;
    Current.WaitRun = 0;
    Current.WaitReplies = false;
    Current.Replies.clear();
    Current.Replied = false;
    OpcRun = 0;
}

void Session::Trigger()
{
    try {
        Observe();
        BusTrigger();
    } catch (const Failure &failure) {
        Report(failure.Reason);
    }
}

void Session::Initiate()
{
    if (PreTrigger >= Points)
        Fail(-221, "the pre-trigger samples are not fewer than the points");
    AcquisitionSettings settings;
    settings.Points = Points;
    settings.IntervalUs = IntervalUs;
    using Started = AcquisitionSettings::TriggerSource;
    settings.Source = Source == TriggerFrom::Immediate ? Started::Immediate
                      : Source == TriggerFrom::Bus     ? Started::Bus
                                                       : Started::Condition;
    settings.Condition = Source == TriggerFrom::Edge ? Edge : Pattern;
    settings.PreTrigger = PreTrigger;
    StartedRun = Shared.Start(Connection, settings);
}

void Session::BusTrigger()
{
    if (Shared.Fire(Connection, false))
        return;
    if (Source != TriggerFrom::Immediate)
        Fail(-211, "no acquisition waits for the bus's trigger");
    Initiate();
}

void Session::ResetTrigger()
{
    Source = TriggerFrom::Immediate;
    Pattern = {};
    Edge = {core::TriggerKind::Rising, 0, 0, 0};
    PreTrigger = 0;
}

bool Session::Lock()
{
    return Shared.RequestLock(Connection, Name);
}

bool Session::Unlock()
{
    return Shared.FreeLock(Connection);
}

bool Session::LockShared(const std::string &key)
{
    return Shared.RequestSharedLock(Connection, Name, key);
}

bool Session::UnlockShared()
{
    return Shared.FreeSharedLock(Connection);
}

Instrument::LockState Session::Locks() const
{
    return Shared.Locks(Connection);
}

} // namespace scpi
