// One connection to the instrument: its parser state, error queue, status
// registers, reply formats and acquisition settings. The network layer hands
// it each line it receives and sends back what it answers; the connections
// share the device, its acquisition and the lock through the Instrument.
// A session is used by one thread at a time.
#pragma once

#include "ErrorQueue.h"
#include "Instrument.h"
#include "Parameters.h"
#include "Parser.h"
#include "Reply.h"
#include "Status.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace scpi {

class Session {
public:
    static constexpr std::uint32_t MostPoints = 1000000;
    static constexpr std::uint32_t DefaultPoints = 1000;
    // ACQuire:POINts: what MINimum, MAXimum and DEFault name.
    static constexpr NumericRange PointsRange{1, MostPoints, DefaultPoints};
    // SAMPle:TIMer, in microseconds: 0 (MINimum) is free-running, as fast as
    // the device answers; at most a second; a millisecond after *RST.
    static constexpr NumericRange IntervalRange{0, 1000000, 1000};
    // FETCh? takes the samples this many at a time, so that the acquisition
    // is never held up for long.
    static constexpr std::size_t FetchPiece = 16384;

    // `name` is how SYSTem:LOCK:OWNer? names this connection: its peer's address.
    Session(Instrument &instrument, std::string name);
    // The lock, if this connection holds it, is freed.
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Runs one program message, a line without its LF (and CR). Gives the
    // replies of its queries joined by ';' in one line ending in LF, or nothing
    // when it asked nothing. A message that comes while the session waits is
    // kept and run after the one that waits.
    std::string Execute(std::string_view message);

    // Whether a message waits in *OPC? or *WAI for the running acquisition to
    // end. The network layer reads no more from the connection meanwhile and
    // calls Continue() when an acquisition has ended or been stopped.
    bool Waiting() const;
    // Goes on with the waiting message once its acquisition is over: gives the
    // replies as Execute does, or nothing while it still waits.
    std::string Continue();

    // The line assembler cut a line that was too long: -363.
    void InputOverrun();

    // A mark in the error queue, and the entries that arrived after it and
    // still wait, as SYSTem:ERRor? would give them (-221,"Settings
    // conflict"), oldest first: what one message added, left in the queue.
    std::uint64_t ErrorMark() const { return Errors.Arrived(); }
    std::vector<std::string> ErrorsSince(std::uint64_t mark) const;

    // The IEEE 488.2 status byte, as *STB? reads it, with what the
    // acquisition did since the last message already in the registers (an
    // acquisition that ended while the session was idle completes its *OPC).
    unsigned StatusByte(bool repliesUnread = false);

    // IEEE 488.2 device clear: the messages kept while one waits are dropped,
    // the waiting one is abandoned with its replies, and a pending *OPC is
    // forgotten; the registers, the error queue, the formats, the
    // acquisition settings and the lock stay as they are.
    void Clear();
    // The bus's trigger: starts an acquisition as *TRG and INITiate do, its
    // error (-213, -221) going to the queue.
    void Trigger();

    // The instrument's lock, as SYSTem:LOCK:REQuest? asks for it: whether it
    // is granted (or already this session's).
    bool Lock();
    // Frees the lock: false when this session does not hold it.
    bool Unlock();
    // A share of the lock under `key`, and freeing it (Instrument's
    // RequestSharedLock, FreeSharedLock).
    bool LockShared(const std::string &key);
    bool UnlockShared();
    Instrument::LockState Locks() const;

private:
    // A command as its table writes it: "SYSTem:ERRor:[NEXT]" or "*IDN", a
    // query or not, and what runs it.
    struct Entry {
        const char *Pattern;
        bool Query;
        void (*Run)(Session &, const Params &);
    };
    static std::span<const Entry> CommonCommands(); // CommonCommands.cpp
    static std::span<const Entry> DeviceCommands(); // DeviceCommands.cpp
    static std::span<const Entry> TriggerCommands(); // TriggerCommands.cpp
    // Both tables, their patterns made into nodes once.
    struct Command;
    static const std::vector<Command> &Commands();

    // The message being run. One object serves message after message, so
    // that its reader, path and replies keep their memory.
    struct Message {
        bool Active = false; // a message is being run (or waits)
        MessageReader Reader;
        std::vector<Mnemonic> Path; // where a header without a leading ':' starts
        std::string Replies;        // the replies so far, joined by ';'
        bool Replied = false;       // Replies holds at least one (which may be empty)
        std::uint64_t WaitRun = 0;  // *OPC? or *WAI waits for this acquisition
        bool WaitReplies = false;   // *OPC?: "1" when it is over
    };

    std::string Drive();
    void Begin(std::string_view text);
    void RunUnits();
    void Dispatch(const Unit &unit);
    void Report(const Error &error);
    void Observe();
    void Reply(std::string_view text);
    // Starts the next reply and gives the text to write it into.
    std::string &NextReply();
    void WaitForAcquisition(bool reply);
    // INITiate and *TRG: a new acquisition of Points, with the trigger set.
    void Initiate();
    // *TRG and the bus's trigger: the acquisition waiting for the bus's
    // trigger gets it; without one, an immediate source starts an
    // acquisition as INITiate does, another is -211.
    void BusTrigger();
    // The settings of the trigger as *RST leaves them.
    void ResetTrigger();
    std::string IdentificationReply() const;
    void ReadWords(const Params &params);
    // DIGital:DATA <value>[,<channels>]: the value to the words listed (both
    // by default), the other kept.
    void WriteWords(const Params &params);
    // The words the instrument wrote last; -230 before anything was written.
    PortWords LastWritten() const;
    // One reply of 0s and 1s, the level of each line in `words`.
    void ReplyLevels(const std::vector<LineAddress> &lines, const PortWords &words);
    // FETCh? [(@channels),][start[,count]] and FETCh:TIMe? [start[,count]].
    void Fetch(bool times, const Params &params);
    // FETCh?'s words from sample `start` to before `end` as an INTeger block.
    void FetchBlock(std::size_t start, std::size_t end, const WordList &channels);
    // The latest acquisition, which must have had its trigger: else -230.
    AcquisitionState Fetchable() const;
    void SelfTest();
    void Reset();

    Instrument &Shared;
    const std::uint64_t Connection; // this connection's number, from Instrument::Connect()
    const std::string Name;

    ErrorQueue Errors;
    StatusRegisters Status;

    WordFormat DigitalFormat = WordFormat::Decimal; // FORMat:DIGital
    bool IntegerData = false; // FORMat:DATA INTeger: blocks for FETCh?
    ByteOrder Order = ByteOrder::Normal;
    std::uint32_t Points = DefaultPoints;
    std::uint32_t IntervalUs = std::uint32_t(IntervalRange.Default); // SAMPle:TIMer

    // The trigger (TRIGger, ACQuire:POINts:PRETrigger).
    enum class TriggerFrom { Immediate, Bus, Pattern, Edge };
    TriggerFrom Source = TriggerFrom::Immediate;
    core::TriggerCondition Pattern;                                        // Equal or NotEqual
    core::TriggerCondition Edge{core::TriggerKind::Rising, 0, 0, 0};      // its kind is the slope
    std::uint32_t PreTrigger = 0;

    std::uint64_t SeenRun = 0;       // the latest acquisition this session has seen start
    std::uint64_t SeenFailedRun = 0; // the latest failed acquisition it has counted
    std::uint64_t StartedRun = 0;    // the latest acquisition it started
    std::uint64_t OpcRun = 0;        // *OPC waits for this acquisition to end
    std::uint64_t SeenTriggeredRun = 0; // the latest acquisition it has seen triggered

    Message Current;
    Unit Parsed;                    // the unit being run, its memory kept
    std::vector<Mnemonic> Resolved; // its header's nodes from the root
    std::deque<std::string> Pending;
};

} // namespace scpi
