// The instrument's own commands: the digital words and lines read and
// written and their formats, the system (device index, error queue, version, lock), the
// OPERation and QUEStionable registers, the acquisition and its sample
// interval.
#include "Session.h"

#include "Commands.h"
#include "Parameters.h"

#include <algorithm>

namespace scpi {

// Each entry holds a header pattern, whether it is the query form, and a lambda without captures
// that gets the session as an argument. The table is static, so the span returned stays valid
// after the call. The lambdas rely on Fail and Check leaving by exception: no return follows them,
// and the lines after a check may assume that it passed.
std::span<const Session::Entry> Session::DeviceCommands()
{
    using S = Session;
    // Queries before commands of the same header make no difference; where two
    // queries share one (DIG:DATA?), the first listed takes it.
    static const Entry entries[] = {
        // The digital words
        {"[SENSe]:DIGital:DATA:[WORD]", true, [](S &s, const Params &p) { s.ReadWords(p); }},
        {"[SENSe]:DIGital:DATA:LWORd", true, [](S &s, const Params &p) {
             NoParams(p);
             const WordsReading reading = s.Shared.Dev.Read();
             Check(reading);
             // Word 1 is widened before the shift, since a 16-bit value would be promoted to a
             // signed int and its top bit shifted into the sign. Words 0x1234 and 0x8001 give
             // 0x80011234.
             const std::uint32_t value = std::uint32_t(reading.Words[1]) << 16 | reading.Words[0];
             AppendWord(s.NextReply(), value, 32, s.DigitalFormat);
         }},
        {"[SOURce]:DIGital:DATA:[WORD]", false, [](S &s, const Params &p) { s.WriteWords(p); }},
        {"[SOURce]:DIGital:DATA:[WORD]", true, [](S &s, const Params &p) {
             if (p.size() > 1)
                 Fail(-108);
             const WordList channels = p.empty() ? WordList{2, {0, 1}} : Channels(p.front());
             const PortWords written = s.LastWritten();
             std::uint32_t words[2] = {0, 0};
             // i is the place in the list, not the word's number, so the reply follows the order
             // asked: word 1 listed before word 0 comes first.
             for (std::size_t i = 0; i < channels.Count; ++i)
                 words[i] = written[std::size_t(channels.Words[i])];
             AppendWords(s.NextReply(), std::span(words, channels.Count), 16, s.DigitalFormat);
         }},
        // Each output word and each line: the long word written in one, a
        // line set or cleared (the rest of its word kept), a line read
        {"[SOURce]:DIGital:DATA:LWORd", false, [](S &s, const Params &p) {
             const auto value = std::uint32_t(Integer(OneParam(p), 0, 0xFFFFFFFF));
             // Both halves travel in one change; 0x80011234 puts 0x1234 in word 0 and 0x8001 in
             // word 1.
             Check(s.Shared.Write(s.Connection,
                                  OutputChange().Word(0, std::uint16_t(value)).Word(1, std::uint16_t(value >> 16))));
         }},
        {"SOURce:DIGital:DATA:LWORd", true, [](S &s, const Params &p) {
             NoParams(p);
             const PortWords written = s.LastWritten();
             AppendWord(s.NextReply(), std::uint32_t(written[1]) << 16 | written[0], 32, s.DigitalFormat);
         }},
        {"[SENSe]:DIGital:DATA:BIT", true, [](S &s, const Params &p) {
             // The list is parsed before the device is read, so a bad one costs no device call. A
             // single reading then serves all the lines, whose levels therefore belong together.
             const std::vector<LineAddress> lines = Lines(p, 0);
             const WordsReading reading = s.Shared.Dev.Read();
             Check(reading);
             s.ReplyLevels(lines, {reading.Words[0], reading.Words[1]});
         }},
        {"[SOURce]:DIGital:DATA:BIT", false, [](S &s, const Params &p) {
             if (p.size() < 2)
                 Fail(-109);
             const bool high = LineLevel(p[0]);
             OutputChange change;
             // The lines start at the second parameter, after the level. The change is complete
             // before it is written, so an error in a later line leaves the outputs untouched.
             for (const LineAddress &line : Lines(p, 1))
                 change.Line(line.Word, line.Bit, high);
             Check(s.Shared.Write(s.Connection, change));
         }},
        {"SOURce:DIGital:DATA:BIT", true, [](S &s, const Params &p) {
             const std::vector<LineAddress> lines = Lines(p, 0);
             s.ReplyLevels(lines, s.LastWritten());
         }},

        {"FORMat:DIGital", false, [](S &s, const Params &p) {
             // Choice gives the place of the matching word in the list, which is cast straight to
             // the enumeration: the list, WordFormat and the names in the query below must keep
             // one order.
             s.DigitalFormat = WordFormat(Choice(OneParam(p), {"DECimal", "HEXadecimal", "BINary"}));
         }},
        {"FORMat:DIGital", true, [](S &s, const Params &p) {
             NoParams(p);
             static const char *const names[] = {"DEC", "HEX", "BIN"};
             s.Reply(names[int(s.DigitalFormat)]);
         }},
        {"FORMat:[DATA]", false, [](S &s, const Params &p) {
             if (p.empty())
                 Fail(-109);
             if (p.size() > 2)
                 Fail(-108);
             // Held in a local until the length has been checked, so a refused command leaves the
             // format as it was. INTeger with a length of 32 is within 0 to 64 but ends in -224;
             // leaving the length out is accepted for both.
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
             // As for the digital format, the list must keep the order of ByteOrder's values.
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
             // Tests whether there is an index, not its value: index 0 is a device and is replied
             // as 0.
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
             s.Reply(s.Lock() ? "1" : "0");
         }},
        {"SYSTem:LOCK:RELease", false, [](S &s, const Params &p) { NoParams(p); s.Shared.ReleaseLock(s.Connection); }},
        {"SYSTem:LOCK:OWNer", true, [](S &s, const Params &p) {
             NoParams(p);
             const std::string owner = s.Shared.LockOwner();
             s.Reply(QuotedString(owner.empty() ? "NONE" : owner));
         }},

        // The status registers
        {"STATus:OPERation:[EVENt]", true, [](S &s, const Params &p) {
             NoParams(p);
             // Reading an event register empties it, so the reply must be made before the register
             // is set to zero.
             s.Reply(std::to_string(s.Status.OperationEvent));
             s.Status.OperationEvent = 0;
         }},
        {"STATus:OPERation:CONDition", true, [](S &s, const Params &p) {
             NoParams(p);
             // The condition is worked out from the acquisition at each query and not stored. One
             // copy of the state serves both tests, so Running and Waiting come from the same
             // moment.
             const AcquisitionState state = s.Shared.Dev.Acquisition();
             const unsigned running = state.Waiting ? operation::WaitingForTrigger : operation::Measuring;
             s.Reply(std::to_string(state.Running ? running : 0u));
         }},
        {"STATus:OPERation:ENABle", false, [](S &s, const Params &p) {
             // Bit 15 is accepted but dropped: 65535 is stored as 32767.
             s.Status.OperationEnable = unsigned(Integer(OneParam(p), 0, 0xFFFF)) & 0x7FFF;
         }},
        {"STATus:OPERation:ENABle", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(std::to_string(s.Status.OperationEnable));
         }},
        {"STATus:QUEStionable:[EVENt]", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(std::to_string(s.Status.QuestionableEvent));
             s.Status.QuestionableEvent = 0;
         }},
        {"STATus:QUEStionable:CONDition", true, [](S &s, const Params &p) {
             NoParams(p);
             const AcquisitionState state = s.Shared.Dev.Acquisition();
             // Set only after a run that a failure stopped. Start sets End back to a success and
             // Abort leaves it alone, so a run that was merely aborted does not count as
             // incomplete.
             const bool incomplete = !state.Running && !state.End.Succeeded();
             s.Reply(std::to_string(incomplete ? questionable::Incomplete : 0u));
         }},
        {"STATus:QUEStionable:ENABle", false, [](S &s, const Params &p) {
             s.Status.QuestionableEnable = unsigned(Integer(OneParam(p), 0, 0xFFFF)) & 0x7FFF;
         }},
        {"STATus:QUEStionable:ENABle", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(std::to_string(s.Status.QuestionableEnable));
         }},
        {"STATus:PRESet", false, [](S &s, const Params &p) {
             NoParams(p);
             s.Status.Preset();
         }},

        // The acquisition
        {"ACQuire:POINts", false, [](S &s, const Params &p) {
             s.Points = std::uint32_t(IntegerSetting(OneParam(p), PointsRange));
         }},
        {"ACQuire:POINts", true, [](S &s, const Params &p) {
             // A limit is replied when the parameter asks for one, otherwise the current setting.
             s.Reply(std::to_string(QueriedLimit(p, PointsRange).value_or(s.Points)));
         }},
        {"ACQuire:COUNt", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(std::to_string(s.Shared.Dev.Acquisition().Count));
         }},
        {"INITiate:[IMMediate]", false, [](S &s, const Params &p) {
             NoParams(p);
             s.Initiate();
         }},
        {"ABORt", false, [](S &s, const Params &p) { NoParams(p); s.Shared.Abort(s.Connection); }},
        {"FETCh", true, [](S &s, const Params &p) { s.Fetch(false, p); }},
        {"FETCh:TIMe", true, [](S &s, const Params &p) { s.Fetch(true, p); }},

        // The sample interval
        {"SAMPle:TIMer", false, [](S &s, const Params &p) {
             // Kept in whole microseconds, the unit of the acquisition's settings; the query turns
             // it back into seconds.
             s.IntervalUs = std::uint32_t(MicrosecondsSetting(OneParam(p), IntervalRange));
         }},
        {"SAMPle:TIMer", true, [](S &s, const Params &p) {
             s.Reply(SecondsReply(QueriedLimit(p, IntervalRange).value_or(s.IntervalUs)));
         }},
        {"SAMPle:TIMer:SKIPped", true, [](S &s, const Params &p) {
             NoParams(p);
             s.Reply(std::to_string(s.Shared.Dev.Acquisition().PassedOver));
         }},
    };
    return entries;
}

// Replies with the input words in the order listed, or both without a list. The device is read
// once, after the parameters have been accepted, even when only one word is wanted.
void Session::ReadWords(const Params &params)
{
    if (params.size() > 1)
        Fail(-108);
    const WordList channels = params.empty() ? WordList{2, {0, 1}} : Channels(params.front());
    const WordsReading reading = Shared.Dev.Read();
    Check(reading);
    std::uint32_t words[2] = {0, 0};
    for (std::size_t i = 0; i < channels.Count; ++i)
        words[i] = reading.Words[channels.Words[i]];
    AppendWords(NextReply(), std::span(words, channels.Count), 16, DigitalFormat);
}

// Takes a value and an optional list of words. Without the list both words get the same value: 255
// alone sets each of them to 255. Only listed words enter the change.
void Session::WriteWords(const Params &params)
{
    if (params.empty())
        Fail(-109);
    if (params.size() > 2)
        Fail(-108);
    const auto value = std::uint16_t(Integer(params[0], 0, 0xFFFF));
    const WordList channels = params.size() == 2 ? Channels(params[1]) : WordList{2, {0, 1}};
    OutputChange change;
    for (std::size_t i = 0; i < channels.Count; ++i)
        change.Word(channels.Words[i], value);
    Check(Shared.Write(Connection, change));
}

// Gives the words as last written, without asking the device. Before a first write there is no
// value to give, so the query fails instead of showing zeros.
PortWords Session::LastWritten() const
{
    const std::optional<PortWords> written = Shared.LastWritten();
    if (!written)
        Fail(-230, "nothing written yet");
    return *written;
}

void Session::ReplyLevels(const std::vector<LineAddress> &lines, const PortWords &words)
{
    std::string &reply = NextReply();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            reply += ',';
        // The shift binds tighter than the mask: for bit 3 of 0x0008 it gives 1, then the
        // character '1'.
        reply += char('0' + (words[std::size_t(lines[i].Word)] >> lines[i].Bit & 1));
    }
}

// Gives a state whose samples may be fetched, or fails with the reason. Waiting is tested first
// because Triggered is false then too, and the message would be wrong. Armed outlasts an abort,
// which tells a run stopped before its trigger from no run at all. A run without a trigger to wait
// for passes before its first sample, with Count 0.
AcquisitionState Session::Fetchable() const
{
    const AcquisitionState state = Shared.Dev.Acquisition();
    if (state.Waiting)
        Fail(-230, "waiting for the trigger");
    if (!state.Triggered)
        Fail(-230, state.Armed ? "the acquisition ended before its trigger" : "no acquisition");
    return state;
}

void Session::Fetch(bool times, const Params &params)
{
    // [(@channels),][start[,count]]: the words of each sample in the order
    // listed (FETCh? alone), from sample `start` (0 is the first kept), at
    // most `count` of them; fewer when fewer are kept so far.
    std::size_t next = 0;
    WordList channels{2, {0, 1}};
    // Stepping next past the list leaves start and count at next and next + 1 with or without it.
    // Times take no list, so one given there is read as the start number.
    if (!times && !params.empty() && params[0].Kind == ParamKind::Expression)
        channels = Channels(params[next++]);
    if (params.size() > next + 2)
        Fail(-108);
    const std::size_t start = params.size() > next ? std::size_t(Integer(params[next], 0, MostPoints - 1)) : 0;
    const std::size_t most = params.size() > next + 1 ? std::size_t(Integer(params[next + 1], 1, MostPoints)) : MostPoints;
    const std::size_t count = Fetchable().Count;
    // Count is read once, so samples added meanwhile are left out. The subtraction is reached only
    // when count is above start, as it would wrap otherwise. With 500 kept, start 450 and most
    // 100, end is 500; with start 600, end is 600 and nothing is fetched.
    const std::size_t end = count > start ? start + std::min(most, count - start) : start;

    if (IntegerData && !times) {
        FetchBlock(start, end, channels);
        return;
    }
    std::vector<std::uint32_t> values;
    values.reserve((end - start) * (times ? 1 : channels.Count));
    // Times as text are written whole (an acquisition may outlast the 71
    // minutes of 32 bits); a block's 32-bit elements hold them up to there.
    std::string &reply = NextReply();
    const bool timesAsText = times && !IntegerData;
    // Lives outside the loop so that a comma also joins the last time of one piece to the first of
    // the next.
    bool firstTime = true;
    for (std::size_t first = start; first < end;) {
        const std::size_t taken = Shared.Dev.Samples(first, std::min(FetchPiece, end - first), [&](const SampleColumns &columns) {
            if (timesAsText) {
                for (const std::uint64_t microseconds : columns.Microseconds) {
                    reply.append(firstTime ? "" : ",").append(std::to_string(microseconds));
                    firstTime = false;
                }
                return;
            }
            if (times) {
                // Limited while still 64 bits wide: casting first would wrap a long time round to
                // a small one.
                for (const std::uint64_t microseconds : columns.Microseconds)
                    values.push_back(std::uint32_t(std::min<std::uint64_t>(microseconds, 0xFFFFFFFFu)));
                return;
            }
            // The product is taken before the shift, so word 1 moves down by 16 and word 0 by
            // none; the cast then drops the other word. 0x80011234 gives 0x1234 for word 0 and
            // 0x8001 for word 1.
            for (const std::uint32_t inputs : columns.Inputs)
                for (std::size_t i = 0; i < channels.Count; ++i)
                    values.push_back(std::uint16_t(inputs >> 16 * channels.Words[i]));
        });
        if (taken == 0)
            break; // forgotten meanwhile by another connection's *RST
        // Advances by what was given, not by what was asked, so a short piece leaves no gap.
        first += taken;
    }
    // Only times get here as integers, since the words left through FetchBlock; hence elements of
    // 4 bytes. Times as text are already in the reply.
    if (IntegerData) {
        AppendDefiniteBlock(reply, values, 4, Order);
    } else if (!times) {
        AppendWords(reply, values, 16, DigitalFormat);
    }
}

// The words as a definite-length block, written into the reply from where
// the acquisition keeps them, piece by piece: a million samples make no list
// of values first, and the acquisition is held up for one piece at a time.
void Session::FetchBlock(std::size_t start, std::size_t end, const WordList &channels)
{
    // A '#', the number of digits in the length, then the length in bytes: 4000 bytes give
    // "#44000".
    const auto header = [](std::size_t bytes) {
        const std::string length = std::to_string(bytes);
        return '#' + std::to_string(length.size()) + length;
    };
    const std::size_t wordBytes = channels.Count * 2;
    std::string &reply = NextReply();
    // The reply may already hold text, so the header's place is remembered rather than taken as 0.
    const std::size_t at = reply.size();
    const std::string head = header((end - start) * wordBytes);
    // One byte more for the reply's LF, so that ending the line copies nothing.
    reply.reserve(at + head.size() + (end - start) * wordBytes + 1);
    reply += head;
    const std::size_t data = reply.size();
    // The full size is set first, so that each piece can be written straight to its own offset.
    reply.resize(data + (end - start) * wordBytes);
    const std::span<const int> words(channels.Words, channels.Count);
    std::size_t first = start;
    while (first < end) {
        // Samples are turned into bytes here: with both words a sample takes 4, so the piece after
        // 1000 samples starts 4000 bytes into the data.
        char *const out = reply.data() + data + (first - start) * wordBytes;
        const std::size_t taken = Shared.Dev.Samples(first, std::min(FetchPiece, end - first), [&](const SampleColumns &columns) {
            WriteBlockWords(out, columns.Inputs, words, Order);
        });
        if (taken == 0)
            break; // forgotten meanwhile by another connection's *RST
        first += taken;
    }
    // The header promised more than came, so both are cut to what was written. The data goes
    // first, while its offset still holds: the new header can be shorter, as when "#44000" becomes
    // "#3800", and replacing it moves the data.
    if (first < end) {
        reply.resize(data + (first - start) * wordBytes);
        reply.replace(at, head.size(), header((first - start) * wordBytes));
    }
}

} // namespace scpi
