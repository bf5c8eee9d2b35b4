#include "Session.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace scpi {

using Params = std::vector<Param>;

namespace {

// A node of the command tree as the table writes it: "SYSTem", or "[SENSe]"
// for one that may be left out; with the two forms a header may give it in.
struct Node {
    std::string Form;
    bool Optional = false;
    std::string Short, Long; // "SYST", "SYSTEM"

    bool NamedBy(const std::string &word) const { return word == Short || word == Long; }
};

Node MakeNode(std::string_view form, bool optional)
{
    Node node;
    node.Form = std::string(form);
    node.Optional = optional;
    for (const char c : form) {
        if (!(c >= 'a' && c <= 'z'))
            node.Short += c;
        node.Long += c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    }
    return node;
}

std::vector<Node> ParsePattern(std::string_view pattern)
{
    std::vector<Node> nodes;
    while (!pattern.empty()) {
        const std::size_t colon = pattern.find(':');
        std::string_view part = pattern.substr(0, colon);
        const bool optional = part.size() > 2 && part.front() == '[' && part.back() == ']';
        if (optional)
            part = part.substr(1, part.size() - 2);
        nodes.push_back(MakeNode(part, optional));
        pattern = colon == std::string_view::npos ? std::string_view() : pattern.substr(colon + 1);
    }
    return nodes;
}

// Whether the mnemonics from `j` on name the nodes from `i` on, optional
// nodes left out or not. The earlier nodes are tried first, so that
// "DIG:DATA?" reaches DIGital:DATA:WORD through the optional SENSe.
bool Match(const std::vector<Node> &nodes, std::size_t i, const std::vector<Mnemonic> &input, std::size_t j)
{
    if (j == input.size())
        return std::all_of(nodes.begin() + std::ptrdiff_t(i), nodes.end(), [](const Node &n) { return n.Optional; });
    if (i == nodes.size())
        return false;
    if (nodes[i].NamedBy(input[j].Name) && Match(nodes, i + 1, input, j + 1))
        return true;
    return nodes[i].Optional && Match(nodes, i + 1, input, j);
}

void NoParams(const Params &params)
{
    if (!params.empty())
        Fail(-108);
}

const Param &OneParam(const Params &params)
{
    if (params.empty())
        Fail(-109);
    if (params.size() > 1)
        Fail(-108);
    return params.front();
}

void RequireNumeric(const Param &param)
{
    if (param.Kind == ParamKind::Character)
        Fail(-148);
    if (param.Kind != ParamKind::Decimal && param.Kind != ParamKind::NonDecimal)
        Fail(-104);
    if (param.Suffix)
        Fail(-138);
}

// An integer from `least` to `most`, a value with a fraction rounded first:
// -222 when the rounded value is out of range.
std::uint64_t Integer(const Param &param, std::uint64_t least, std::uint64_t most)
{
    RequireNumeric(param);
    std::uint64_t value = 0;
    if (!ToInteger(param, most, value) || value < least)
        Fail(-222);
    return value;
}

// Which of the forms the character parameter names.
std::size_t Choice(const Param &param, std::initializer_list<const char *> forms)
{
    if (param.Kind != ParamKind::Character)
        Fail(-104);
    std::size_t index = 0;
    for (const char *form : forms) {
        if (Names(param.Text, form))
            return index;
        ++index;
    }
    Fail(-141);
}

// The words a query reads, in the order it names them.
struct WordList {
    std::size_t Count = 0;
    int Words[2] = {0, 0};
};

// A channel list of the words, "(@1)", "(@2,1)", "(@1:2)": 1 is word 0, 2 word 1.
WordList Channels(const Param &param)
{
    if (param.Kind == ParamKind::Character)
        Fail(-148);
    if (param.Kind != ParamKind::Expression)
        Fail(-104);
    const std::string &text = param.Text;
    std::size_t pos = 0;
    const auto skipSpace = [&] {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
            ++pos;
    };
    const auto number = [&] {
        skipSpace();
        const std::size_t start = pos;
        std::uint32_t value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            value = std::min<std::uint32_t>(value * 10 + std::uint32_t(text[pos] - '0'), 1000);
            ++pos;
        }
        if (pos == start)
            Fail(-171);
        skipSpace();
        return value;
    };
    skipSpace();
    if (pos == text.size() || text[pos] != '@')
        Fail(-171);
    ++pos;
    // Every channel listed is checked against the two there are, then their
    // count, then repeats: only the first two need keeping.
    std::size_t listed = 0;
    std::uint32_t kept[2] = {0, 0};
    bool unknown = false;
    const auto list = [&](std::uint32_t channel) {
        if (listed < 2)
            kept[listed] = channel;
        ++listed;
        unknown = unknown || channel < 1 || channel > 2;
    };
    while (true) {
        const std::uint32_t first = number();
        std::uint32_t last = first;
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            last = number();
        }
        // A range is followed only until the list holds too many: (@1:99999) lists three.
        for (std::uint32_t channel = first;; channel = first <= last ? channel + 1 : channel - 1) {
            list(channel);
            if (channel == last || listed > 2)
                break;
        }
        if (pos == text.size())
            break;
        if (text[pos] != ',')
            Fail(-171);
        ++pos;
    }
    if (unknown)
        Fail(-222, "no such channel");
    if (listed > 2)
        Fail(-223, "two channels at most");
    WordList words;
    for (std::size_t i = 0; i < listed; ++i) {
        if (i > 0 && kept[i] == kept[0])
            Fail(-224, "a channel listed twice");
        words.Words[words.Count++] = int(kept[i]) - 1;
    }
    return words;
}

void Check(const DeviceOutcome &outcome)
{
    if (outcome.State == DeviceState::Failed)
        Fail(-240, outcome.Sentence);
    if (outcome.State == DeviceState::Missing)
        Fail(-241, outcome.Sentence);
}

// The bytes a program message may hold: printable ASCII and tabs.
bool Printable(std::string_view message)
{
    return std::all_of(message.begin(), message.end(), [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}

// An *IDN? field: no commas or semicolons, which would split the reply.
std::string Field(std::string text)
{
    std::replace_if(text.begin(), text.end(), [](char c) { return c == ',' || c == ';' || c < 0x20 || c > 0x7E; }, ' ');
    return text;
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
    using S = Session;
    struct Entry {
        const char *Pattern;
        bool Query;
        void (*Run)(Session &, const Params &);
    };
    // Queries before commands of the same header make no difference; where two
    // queries share one (DIG:DATA?), the first listed takes it.
    static const Entry entries[] = {
        // IEEE 488.2 common commands
        {"*CLS", false, [](S &s, const Params &p) {
             NoParams(p);
             s.Errors.Clear();
             s.Esr = s.OperationEvent = s.QuestionableEvent = 0;
             s.OpcRun = 0;
         }},
        {"*ESE", false, [](S &s, const Params &p) { s.Ese = unsigned(Integer(OneParam(p), 0, 255)); }},
        {"*ESE", true, [](S &s, const Params &p) { NoParams(p); s.Reply(std::to_string(s.Ese)); }},
        {"*ESR", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(std::to_string(s.Esr));
             s.Esr = 0;
         }},
        {"*IDN", true, [](S &s, const Params &p) { NoParams(p); s.Reply(s.Identification()); }},
        {"*OPC", false, [](S &s, const Params &p) {
             NoParams(p);
             const AcquisitionState state = s.Shared.Dev.Acquisition();
             if (state.Running)
                 s.OpcRun = state.Run;
             else
                 s.Esr |= esr::OperationComplete;
         }},
        {"*OPC", true, [](S &s, const Params &p) { NoParams(p); s.WaitForAcquisition(true); }},
        {"*RST", false, [](S &s, const Params &p) { NoParams(p); s.Reset(); }},
        {"*SRE", false, [](S &s, const Params &p) {
             s.Sre = unsigned(Integer(OneParam(p), 0, 255)) & ~stb::RequestService;
         }},
        {"*SRE", true, [](S &s, const Params &p) { NoParams(p); s.Reply(std::to_string(s.Sre)); }},
        {"*STB", true, [](S &s, const Params &p) { NoParams(p); s.Reply(std::to_string(s.StatusByte())); }},
        {"*TST", true, [](S &s, const Params &p) { NoParams(p); s.SelfTest(); }},
        {"*WAI", false, [](S &s, const Params &p) { NoParams(p); s.WaitForAcquisition(false); }},

        // The device
        {"[SENSe]:DIGital:DATA:[WORD]", true, [](S &s, const Params &p) { s.ReadWords(p); }},
        {"[SENSe]:DIGital:DATA:LWORd", true, [](S &s, const Params &p) {
             NoParams(p);
             const WordsReading reading = s.Shared.Dev.Read();
             Check(reading);
             const std::uint32_t value = std::uint32_t(reading.Words[1]) << 16 | reading.Words[0];
             AppendWord(s.NextReply(), value, 32, s.Words);
         }},
        {"[SOURce]:DIGital:DATA:[WORD]", false, [](S &s, const Params &p) {
             const auto value = std::uint16_t(Integer(OneParam(p), 0, 0xFFFF));
             Check(s.Shared.Write(s.Id, value));
         }},
        {"[SOURce]:DIGital:DATA:[WORD]", true, [](S &s, const Params &p) {
             NoParams(p);
             const std::optional<std::uint16_t> written = s.Shared.LastWritten();
             if (!written)
                 Fail(-230, "nothing written yet");
             AppendWord(s.NextReply(), *written, 16, s.Words);
         }},
        {"FORMat:DIGital", false, [](S &s, const Params &p) {
             s.Words = WordFormat(Choice(OneParam(p), {"DECimal", "HEXadecimal", "BINary"}));
         }},
        {"FORMat:DIGital", true, [](S &s, const Params &p) {
             NoParams(p);
             static const char *const names[] = {"DEC", "HEX", "BIN"};
             s.Reply(names[int(s.Words)]);
         }},
        {"FORMat:[DATA]", false, [](S &s, const Params &p) {
             if (p.empty())
                 Fail(-109);
             if (p.size() > 2)
                 Fail(-108);
             const bool integer = Choice(p[0], {"ASCii", "INTeger"}) == 1;
             // The length: digits for ASCii (any), bits for INTeger (16 only).
             if (p.size() == 2 && Integer(p[1], 0, 64) != (integer ? 16u : 0u))
                 Fail(-224, integer ? "INTeger has 16 bits" : "ASCii has length 0");
             s.IntegerData = integer;
         }},
        {"FORMat:[DATA]", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(s.IntegerData ? "INT,16" : "ASC,0");
         }},
        {"FORMat:BORDer", false, [](S &s, const Params &p) {
             s.Order = ByteOrder(Choice(OneParam(p), {"NORMal", "SWAPped"}));
         }},
        {"FORMat:BORDer", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(s.Order == ByteOrder::Normal ? "NORM" : "SWAP");
         }},

        // The system
        {"SYSTem:DEVice:INDex", true, [](S &s, const Params &p) {
             NoParams(p);
             const std::optional<std::uint32_t> index = s.Shared.Dev.Index();
             if (!index)
                 Fail(-241, "no device detected");
             s.Reply(std::to_string(*index));
         }},
        {"SYSTem:ERRor:[NEXT]", true, [](S &s, const Params &p) { NoParams(p); s.Reply(ErrorReply(s.Errors.Pop())); }},
        {"SYSTem:ERRor:COUNt", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(std::to_string(s.Errors.Count()));
         }},
        {"SYSTem:VERSion", true, [](S &s, const Params &p) { NoParams(p); s.Reply("1999.0"); }},
        {"SYSTem:LOCK:REQuest", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(s.Shared.RequestLock(s.Id, s.Name) ? "1" : "0");
         }},
        {"SYSTem:LOCK:RELease", false, [](S &s, const Params &p) { NoParams(p); s.Shared.ReleaseLock(s.Id); }},
        {"SYSTem:LOCK:OWNer", true, [](S &s, const Params &p) {
             NoParams(p);
             const std::string owner = s.Shared.LockOwner();
             s.Reply(QuotedString(owner.empty() ? "NONE" : owner));
         }},

        // The status registers
        {"STATus:OPERation:[EVENt]", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(std::to_string(s.OperationEvent));
             s.OperationEvent = 0;
         }},
        {"STATus:OPERation:CONDition", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(std::to_string(s.Shared.Dev.Acquisition().Running ? operation::Measuring : 0u));
         }},
        {"STATus:OPERation:ENABle", false, [](S &s, const Params &p) {
             s.OperationEnable = unsigned(Integer(OneParam(p), 0, 0xFFFF)) & 0x7FFF;
         }},
        {"STATus:OPERation:ENABle", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(std::to_string(s.OperationEnable));
         }},
        {"STATus:QUEStionable:[EVENt]", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(std::to_string(s.QuestionableEvent));
             s.QuestionableEvent = 0;
         }},
        {"STATus:QUEStionable:CONDition", true, [](S &s, const Params &p) {
             NoParams(p);
             const AcquisitionState state = s.Shared.Dev.Acquisition();
             const bool incomplete = !state.Running && !state.End.Succeeded();
             s.Reply(std::to_string(incomplete ? questionable::Incomplete : 0u));
         }},
        {"STATus:QUEStionable:ENABle", false, [](S &s, const Params &p) {
             s.QuestionableEnable = unsigned(Integer(OneParam(p), 0, 0xFFFF)) & 0x7FFF;
         }},
        {"STATus:QUEStionable:ENABle", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(std::to_string(s.QuestionableEnable));
         }},
        {"STATus:PRESet", false, [](S &s, const Params &p) {
             NoParams(p);
             s.OperationEnable = s.QuestionableEnable = 0;
         }},

        // The acquisition
        {"ACQuire:POINts", false, [](S &s, const Params &p) {
             const Param &points = OneParam(p);
             if (points.Kind == ParamKind::Character) {
                 const std::size_t which = Choice(points, {"MINimum", "MAXimum", "DEFault"});
                 s.Points = which == 0 ? 1 : which == 1 ? MostPoints : DefaultPoints;
             } else {
                 s.Points = std::uint32_t(Integer(points, 1, MostPoints));
             }
         }},
        {"ACQuire:POINts", true, [](S &s, const Params &p) { NoParams(p); s.Reply(std::to_string(s.Points)); }},
        {"ACQuire:COUNt", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(std::to_string(s.Shared.Dev.Acquisition().Count));
         }},
        {"INITiate:[IMMediate]", false, [](S &s, const Params &p) {
             NoParams(p);
             s.StartedRun = s.Shared.Start(s.Id, s.Points);
         }},
        {"ABORt", false, [](S &s, const Params &p) { NoParams(p); s.Shared.Abort(s.Id); }},
        {"FETCh", true, [](S &s, const Params &p) { NoParams(p); s.Fetch(false); }},
        {"FETCh:TIMe", true, [](S &s, const Params &p) { NoParams(p); s.Fetch(true); }},
    };
    static const std::vector<Command> commands = [] {
        std::vector<Command> table;
        for (const Entry &entry : entries) {
            Command command;
            command.Common = entry.Pattern[0] == '*';
            if (command.Common)
                command.Nodes.push_back(MakeNode(entry.Pattern + 1, false));
            else
                command.Nodes = ParsePattern(entry.Pattern);
            command.Query = entry.Query;
            command.Run = entry.Run;
            table.push_back(std::move(command));
        }
        return table;
    }();
    return commands;
}

Session::Session(Instrument &instrument, std::string name)
    : Shared(instrument), Id(instrument.Connect()), Name(std::move(name))
{
    const AcquisitionState state = Shared.Dev.Acquisition();
    SeenRun = SeenFailedRun = state.Run;
}

Session::~Session()
{
    Shared.Disconnect(Id);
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
                        : Match(command.Nodes, 0, nodes, 0)) {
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
        Esr |= esr::DeviceError; // the overflow's own class
    Esr |= EventBit(error.Code);
}

// The acquisition moves on by itself; what it did since this session last
// looked reaches the registers and the queue here, before every unit, so that
// nothing is missed however long the session was idle.
void Session::Observe()
{
    const AcquisitionState state = Shared.Dev.Acquisition();
    if (state.Run > SeenRun) {
        OperationEvent |= operation::Measuring; // started since: a rising edge
        SeenRun = state.Run;
    }
    if (!state.Running && !state.End.Succeeded() && state.Run > SeenFailedRun) {
        SeenFailedRun = state.Run;
        QuestionableEvent |= questionable::Incomplete;
        if (state.Run == StartedRun) {
            try {
                Check(state.End);
            } catch (const Failure &failure) {
                Report(failure.Reason);
            }
        }
    }
    if (OpcRun != 0 && !(state.Running && state.Run == OpcRun)) {
        Esr |= esr::OperationComplete;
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

unsigned Session::StatusByte() const
{
    unsigned status = 0;
    if (Errors.Count() > 0)
        status |= stb::ErrorAvailable;
    if (QuestionableEvent & QuestionableEnable)
        status |= stb::Questionable;
    if (Current.Active && Current.Replied)
        status |= stb::MessageAvailable;
    if (Esr & Ese)
        status |= stb::EventStatus;
    if (OperationEvent & OperationEnable)
        status |= stb::Operation;
    if (status & Sre)
        status |= stb::RequestService;
    return status;
}

std::string Session::Identification() const
{
    constexpr std::size_t MostLength = 72;
    const std::optional<std::uint32_t> index = Shared.Dev.Index();
    const std::string serial = index ? std::to_string(*index) : "0";
    const std::string version = Field(Shared.Id.Version);
    std::string model = Field(Shared.Id.Model);
    const std::size_t others = std::string("OstrelTest,,,").size() + serial.size() + version.size();
    if (others + model.size() > MostLength)
        model.resize(others < MostLength ? MostLength - others : 0);
    return "OstrelTest," + model + ',' + serial + ',' + version;
}

void Session::WordsReply(std::string &reply, const std::vector<std::uint32_t> &values, int bits) const
{
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            reply += ',';
        AppendWord(reply, values[i], bits, Words);
    }
}

void Session::ReadWords(const Params &params)
{
    if (params.size() > 1)
        Fail(-108);
    const WordList channels = params.empty() ? WordList{2, {0, 1}} : Channels(params.front());
    const WordsReading reading = Shared.Dev.Read();
    Check(reading);
    std::string &reply = NextReply();
    for (std::size_t i = 0; i < channels.Count; ++i) {
        if (i > 0)
            reply += ',';
        AppendWord(reply, reading.Words[channels.Words[i]], 16, Words);
    }
}

void Session::Fetch(bool times)
{
    // Copied in pieces, so that the acquisition is never held up for long.
    constexpr std::size_t Piece = 65536;
    const std::size_t count = Shared.Dev.Acquisition().Count;
    std::vector<std::uint32_t> values;
    values.reserve(times ? count : 2 * count);
    for (std::size_t first = 0; first < count;) {
        const std::vector<Sample> samples = Shared.Dev.Samples(first, std::min(Piece, count - first));
        if (samples.empty())
            break; // forgotten meanwhile by another connection's *RST
        for (const Sample &sample : samples) {
            if (times) {
                values.push_back(std::uint32_t(std::min<std::uint64_t>(sample.Microseconds, 0xFFFFFFFFu)));
            } else {
                values.push_back(sample.Words[0]);
                values.push_back(sample.Words[1]);
            }
        }
        first += samples.size();
    }
    if (IntegerData) {
        AppendDefiniteBlock(NextReply(), values, times ? 4 : 2, Order);
    } else if (times) {
        std::string &reply = NextReply();
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0)
                reply += ',';
            AppendWord(reply, values[i], 32, WordFormat::Decimal);
        }
    } else {
        WordsReply(NextReply(), values, 16);
    }
}

void Session::SelfTest()
{
    const SelfTestResult result = Shared.SelfTest(Id);
    constexpr int FirstLineCode = 100; // line 0 is 100, w1_15 is 131
    for (const LineFault &fault : result.Faults)
        Report({FirstLineCode + fault.Line, fault.Sentence});
    // A test that could not finish passes no line: it answers 1 as well.
    if (!result.Succeeded()) {
        try {
            Check(result);
        } catch (const Failure &failure) {
            Report(failure.Reason);
        }
    }
    Reply(result.Succeeded() && result.Faults.empty() ? "0" : "1");
}

void Session::Reset()
{
    const DeviceOutcome written = Shared.Reset(Id);
    Words = WordFormat::Decimal;
    IntegerData = false;
    Order = ByteOrder::Normal;
    Points = DefaultPoints;
    OpcRun = 0;
    Check(written);
}

} // namespace scpi
