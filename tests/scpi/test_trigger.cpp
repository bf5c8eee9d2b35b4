// The trigger: its settings and their errors, the samples an acquisition keeps
// around a pattern, an edge, the bus's trigger and a forced one on a counting
// input (sample k reads k), the waiting-for-trigger bit, *OPC? and ABORt
// while it waits, and FETCh? of chosen words and of a range of samples.
#include "Rows.h"

#include <doctest/doctest.h>

#include <string>
#include <vector>

using namespace testing;

namespace {

// Left open on purpose: each use adds its detail and the closing quote. Range below is a whole
// error.
const std::string Stale = "-230,\"Data corrupt or stale;";
const std::string Range = "-222,\"Data out of range\"";

// The words of the samples the instrument holds, as FETCh? (@1) gives them.
std::string Counted(std::uint32_t first, std::uint32_t last)
{
    std::string text;
    // Both ends are included. A word has 16 bits, so Counted(65535, 65536) gives "65535,0".
    for (std::uint32_t k = first; k <= last; ++k)
        text += (text.empty() ? "" : ",") + std::to_string(k & 0xFFFF);
    return text;
}

} // namespace

// A row gives a message, the reply it must get and the errors it must leave in the queue. Queries
// after a semicolon keep the header path of the unit before, so SOUR? after TRIG:SOUR BUS is
// TRIG:SOUR?.
TEST_CASE("the trigger's settings: forms, queries, limits and errors")
{
    // Each row starts from the default settings: the FORM:DIG HEX row does not turn the next ones
    // to hex. A pattern is a value and a mask. A mask left out is all ones, and when either number
    // is refused neither is stored. With 4 of 5 points before the trigger even an immediate source
    // first waits, so the condition is 32. With none before, INIT triggers at once and a following
    // TRIG finds nothing waiting.
    CheckRows({
        {"TRIG:SOUR?", "IMM", {}},
        {"TRIG:SOUR BUS;SOUR?", "BUS", {}},
        {"TRIGGER:SEQUENCE:SOURCE PATTERN;:TRIG:SOUR?", "PATT", {}},
        {"TRIG1:SEQ1:SOUR EDGE;SOUR?", "EDGE", {}},
        {"TRIG:SOUR IMMEDIATE;SOUR?", "IMM", {}},
        {"TRIG:SOUR EXT", "", {"-141,\"Invalid character data\""}},
        {"TRIG:SOUR 1", "", {"-104,\"Data type error\""}},
        {"TRIG:SOUR", "", {"-109,\"Missing parameter\""}},
        {"TRIG2:SOUR BUS", "", {"-114,\"Header suffix out of range\""}},

        {"TRIG:PATT?", "0,4294967295", {}},
        {"TRIG:PATT #H10,#HFF;PATT?", "16,255", {}},
        {"TRIG:PATT 16;PATT?", "16,4294967295", {}},
        {"FORM:DIG HEX;:TRIG:PATT #H10,#HFF;PATT?", "#H00000010,#H000000FF", {}},
        {"TRIG:PATT #HFFFFFFFF,0;PATT?", "4294967295,0", {}},
        {"TRIG:PATT MAX,MIN;PATT?", "4294967295,0", {}},
        {"TRIG:PATT 5,3;PATT DEF,DEF;PATT?", "0,4294967295", {}},
        {"TRIG:PATT? MIN;PATT? MAX;PATT? DEF", "0,0;4294967295,4294967295;0,4294967295", {}},
        {"TRIG:PATT 4294967296", "", {Range}},
        {"TRIG:PATT 1,4294967296;PATT?", "0,4294967295", {Range}},
        {"TRIG:PATT 1,2,3", "", {"-108,\"Parameter not allowed\""}},
        {"TRIG:PATT", "", {"-109,\"Missing parameter\""}},
        {"TRIG:PATT:COND?", "EQU", {}},
        {"TRIG:PATT:COND NEQ;COND?;COND EQUAL;COND?", "NEQ;EQU", {}},
        {"TRIG:PATT:COND LESS", "", {"-141,\"Invalid character data\""}},

        {"TRIG:EDGE:LINE?", "W0_0", {}},
        {"TRIG:EDGE:LINE w1_15;LINE?", "W1_15", {}},
        {"TRIG:EDGE:LINE w0_3;LINE?", "W0_3", {}},
        {"TRIG:EDGE:LINE W2_0", "", {"-222,\"Data out of range;no such line: W0_0 to W1_15\""}},
        {"TRIG:EDGE:LINE W0_16", "", {"-222,\"Data out of range;no such line: W0_0 to W1_15\""}},
        {"TRIG:EDGE:LINE W0_3X", "", {"-224,\"Illegal parameter value;no such line: W0_0 to W1_15\""}},
        {"TRIG:EDGE:LINE \"w0_3\"", "", {"-104,\"Data type error\""}},
        {"TRIG:EDGE:LINE 3", "", {"-104,\"Data type error\""}},
        {"TRIG:EDGE:SLOP?", "POS", {}},
        {"TRIG:EDGE:SLOP NEG;SLOP?;SLOP EITHER;SLOP?;SLOP POSITIVE;SLOP?", "NEG;EITH;POS", {}},
        {"TRIG:EDGE:SLOP UP", "", {"-141,\"Invalid character data\""}},

        {"ACQ:POIN:PRET?", "0", {}},
        {"ACQ:POIN:PRET 5;PRET?", "5", {}},
        {"ACQ:POIN:PRET 999999;PRET?", "999999", {}},
        {"ACQ:POIN:PRET MAX;PRET?;PRET? MIN;PRET? MAX;PRET? DEF", "999999;0;999999;0", {}},
        {"ACQ:POIN:PRET 1000000", "", {Range}},
        {"ACQ:POIN:PRET -1", "", {Range}},
        // The pre-trigger samples are fewer than the points: INITiate refuses otherwise.
        {"ACQ:POIN 5;POIN:PRET 5;:INIT;:STAT:OPER:COND?", "0",
         {"-221,\"Settings conflict;the pre-trigger samples are not fewer than the points\""}},
        {"ACQ:POIN 5;POIN:PRET 4;:INIT;:STAT:OPER:COND?", "32", {}},
        // *RST: an immediate trigger, every line of the pattern low, a rising edge on W0_0, none before.
        {"TRIG:SOUR BUS;PATT 5,7;PATT:COND NEQ;:TRIG:EDGE:LINE W1_1;SLOP NEG;:ACQ:POIN:PRET 3;*RST;"
         ":TRIG:SOUR?;PATT?;PATT:COND?;:TRIG:EDGE:LINE?;SLOP?;:ACQ:POIN:PRET?",
         "IMM;0,4294967295;EQU;W0_0;POS;0", {}},
        // Nothing waits for a trigger.
        {"TRIG", "", {"-211,\"Trigger ignored;no acquisition waits for a trigger\""}},
        {"TRIG:IMM;:TRIG:SEQ:IMM", "",
         {"-211,\"Trigger ignored;no acquisition waits for a trigger\"",
          "-211,\"Trigger ignored;no acquisition waits for a trigger\""}},
        {"TRIG:SOUR BUS;*TRG", "", {"-211,\"Trigger ignored;no acquisition waits for the bus's trigger\""}},
        {"INIT;:TRIG", "", {"-211,\"Trigger ignored;no acquisition waits for a trigger\""}},
        {"TRIG 1", "", {"-108,\"Parameter not allowed\""}},
        {"TRIG?", "", {"-113,\"Undefined header\""}},
    });
}

// Every case runs to its end and then checks which samples were kept, where the trigger lies among
// them and when it came.
TEST_CASE("the samples kept around the trigger, on a counting input")
{
    // Sample k (from 1) reads k in word 0; each is 1000 us after the one
    // before, the first at 0. `first` to `last` are the words kept.
    struct Case {
        std::string Name;
        std::string Setup;
        // Must reach past the last kept sample. 40 is enough for all but the line of word 1, which
        // first rises at sample 65536.
        int Ticks;
        // Sample numbers, not words: sample 65536 is expected as the word 0.
        std::uint32_t First, Last;
        // Place of the trigger's sample among those kept, from 0. It equals the pre-trigger count.
        std::size_t Index;
    };
    // #H10 is first met at sample 16, and 5 before it make 11 to 18. #H13 under #H0F compares 3,
    // met at sample 3. W0_4 rises from 15 to 16 and falls from 31 to 32. W0_0 is high in sample 1,
    // but with no sample before it that is no edge, so the first rise is at 3. W0_1 changes at 2,
    // when only one of the two pre-trigger samples is held, so the change at 4 is the trigger.
    const std::vector<Case> cases = {
        {"a pattern under a mask, 5 samples before it", "TRIG:SOUR PATT;PATT #H10,#HFF;:ACQ:POIN 8;POIN:PRET 5", 40, 11, 18, 5},
        {"the mask leaves out the value's other bits", "TRIG:SOUR PATT;PATT #H110,#HFF;:ACQ:POIN 3", 40, 16, 18, 0},
        {"a mask of the low bits", "TRIG:SOUR PATT;PATT #H13,#H0F;:ACQ:POIN 4;POIN:PRET 2", 40, 1, 4, 2},
        {"not equal", "TRIG:SOUR PATT;PATT 1;PATT:COND NEQ;:ACQ:POIN 3", 40, 2, 4, 0},
        {"not equal under a mask", "TRIG:SOUR PATT;PATT 0,#H18;PATT:COND NEQ;:ACQ:POIN 3;POIN:PRET 1", 40, 7, 9, 1},
        {"a line of word 1", "TRIG:SOUR PATT;PATT #H10000,#H10000;:ACQ:POIN 2;POIN:PRET 1", 70000, 65535, 65536, 1},
        {"a rising edge", "TRIG:SOUR EDGE;EDGE:LINE W0_4;SLOP POS;:ACQ:POIN 5;POIN:PRET 3", 40, 13, 17, 3},
        {"a falling edge", "TRIG:SOUR EDGE;EDGE:LINE W0_4;SLOP NEG;:ACQ:POIN 5;POIN:PRET 3", 40, 29, 33, 3},
        {"either edge", "TRIG:SOUR EDGE;EDGE:LINE W0_4;SLOP EITH;:ACQ:POIN 5;POIN:PRET 3", 40, 13, 17, 3},
        {"the first sample makes no edge", "TRIG:SOUR EDGE;EDGE:LINE W0_0;:ACQ:POIN 2", 40, 3, 4, 0},
        {"a falling edge on line 0", "TRIG:SOUR EDGE;EDGE:LINE W0_0;SLOP NEG;:ACQ:POIN 2", 40, 2, 3, 0},
        {"an edge armed once the samples before are held",
         "TRIG:SOUR EDGE;EDGE:LINE W0_1;SLOP EITH;:ACQ:POIN 4;POIN:PRET 2", 40, 2, 5, 2},
        {"immediate, with samples before", "ACQ:POIN 6;POIN:PRET 3", 40, 1, 6, 3},
        {"immediate, none before", "ACQ:POIN 6", 40, 1, 6, 0},
    };
    for (const Case &c : cases) {
        CAPTURE(c.Name);
        Bench bench;
        bench.Device.Counting = true;
        // The empty error list matters: a setting refused here would otherwise show up only as
        // wrong samples.
        CheckRow(bench.Session, {c.Setup + ";:INIT", "", {}});
        bench.Device.Tick(c.Ticks);
        // Both ends are kept: 11 to 18 are 8 samples.
        const std::size_t count = c.Last - c.First + 1;
        const std::string words = Counted(c.First, c.Last);
        // The trigger's sample is sample (First + Index), read at (First + Index - 1) ms.
        const std::string time = std::to_string((c.First + c.Index - 1) * 1000);
        // Times count from the first sample taken, not the first kept: when sample 11 is the
        // oldest, its time is 10000.
        const std::string firstTime = std::to_string((c.First - 1) * 1000);
        // The condition 0 shows that neither waiting nor measuring is left. FETC:TIM? 0,1 asks for
        // one time, that of the oldest kept sample.
        CheckRow(bench.Session,
                 {"STAT:OPER:COND?;:ACQ:COUN?;:FETC? (@1);:FETC:TRIG:INDex?;TIME?;:FETC:TIM? 0,1",
                  "0;" + std::to_string(count) + ';' + words + ';' + std::to_string(c.Index) + ';' + time + ';'
                      + firstTime,
                  {}});
    }
}

// Each case lets four samples pass, fires the trigger in its own way and expects the same rule:
// the trigger belongs to the next sample, and the pre-trigger samples are the ones just before it.
TEST_CASE("a bus trigger and a forced one")
{
    struct Case {
        std::string Name;
        std::string Setup;
        // Empty means the trigger comes through Session.Trigger() and not as a message.
        std::string Fire;
        // 5 less the pre-trigger count: 3 with two samples before, 4 with one, 5 with none.
        std::uint32_t First;
        std::size_t Index;
    };
    // Four samples are taken before the trigger comes: the fifth is its sample.
    const std::vector<Case> cases = {
        {"*TRG", "TRIG:SOUR BUS;:ACQ:POIN 4;POIN:PRET 2", "*TRG", 3, 2},
        {"the transport's trigger", "TRIG:SOUR BUS;:ACQ:POIN 4;POIN:PRET 2", "", 3, 2},
        {"TRIGger on a bus trigger", "TRIG:SOUR BUS;:ACQ:POIN 4", "TRIG", 5, 0},
        {"TRIGger:IMMediate on a pattern never met", "TRIG:SOUR PATT;PATT 0;:ACQ:POIN 4;POIN:PRET 1", "TRIG:IMM", 4, 1},
    };
    for (const Case &c : cases) {
        CAPTURE(c.Name);
        Bench bench;
        bench.Device.Counting = true;
        CheckRow(bench.Session, {c.Setup + ";:INIT", "", {}});
        bench.Device.Tick(4);
        // Still waiting, and the count stays 0 although four samples have been read: they do not
        // count before the trigger.
        CheckRow(bench.Session, {"STAT:OPER:COND?;:ACQ:COUN?", "32;0", {}});
        if (c.Fire.empty())
            bench.Session.Trigger();
        else
            CheckRow(bench.Session, {c.Fire, "", {}});
        // More ticks than the four points need. The extra ones must not change what was kept.
        bench.Device.Tick(10);
        // Four points in every case, so the last is First + 3.
        CheckRow(bench.Session, {"FETC? (@1);:FETC:TRIG:IND?", Counted(c.First, c.First + 3) + ';' + std::to_string(c.Index), {}});
    }
    // *TRG fires only a bus trigger; with an immediate source it starts an acquisition, as before.
    Bench bench;
    // This acquisition stays waiting on its pattern, which the next row relies on.
    CheckRow(bench.Session, {"TRIG:SOUR PATT;PATT 1;:INIT;*TRG", "", {"-211,\"Trigger ignored;no acquisition waits for the bus's trigger\""}});
    scpi::Session other(bench.Instrument, "127.0.0.1:40001");
    // Trigger settings belong to the session: this one still has the immediate source, so its *TRG
    // tries to start an acquisition and finds the other's in the way.
    CheckRow(other, {"*TRG", "", {"-213,\"Init ignored;an acquisition is running\""}});
    // Another connection's lock keeps the trigger from it.
    bench.Session.Execute("ABOR;:TRIG:SOUR BUS;:INIT;:SYST:LOCK:REQ?");
    const std::string locked = "-221,\"Settings conflict;locked by another connection\"";
    // Both ways to trigger by message are refused, one error each.
    CheckRow(other, {"*TRG;:TRIG", "", {locked, locked}});
    // This call gives no reply to check, so the refusal is looked for in the queue.
    other.Trigger();
    CHECK(DrainErrors(other) == std::vector<std::string>{locked});
    // The trigger's sample is the next one taken.
    CheckRow(bench.Session, {"*TRG;:STAT:OPER:COND?", "32", {}});
    // Only this sample ends the wait: the condition goes from 32 to 16, and the trigger's sample
    // is the first one counted.
    bench.Device.Tick();
    CheckRow(bench.Session, {"STAT:OPER:COND?;:ACQ:COUN?", "16;1", {}});
}

// Follows one session through a wait that is aborted and then a wait that is met, with a second
// session to abort and to look on. The samples count on across both acquisitions' checks, so the
// order of the steps matters.
TEST_CASE("waiting for the trigger: OPERation's bit 5, *OPC?, ABORt, and no data to fetch")
{
    Bench bench;
    bench.Device.Counting = true;
    scpi::Session other(bench.Instrument, "127.0.0.1:40001");
    // Inputs that never read 0: the pattern never comes.
    CheckRow(bench.Session, {"STAT:OPER?;:TRIG:SOUR PATT;:ACQ:POIN 3;POIN:PRET 1;:INIT;:STAT:OPER:COND?;:STAT:OPER?",
                             "0;32;32", {}});
    bench.Device.Tick(10);
    const std::string waiting = Stale + "waiting for the trigger\"";
    // Only the count answers. Each of the four fetches queues its own error and adds nothing to
    // the reply, not even a separator.
    CheckRow(bench.Session, {"ACQ:COUN?;:FETC?;:FETC:TIM?;:FETC:TRIG:IND?;TIM?", "0", {waiting, waiting, waiting, waiting}});
    CHECK(bench.Session.Execute("*OPC?;:ACQ:COUN?").empty());
    CHECK(bench.Session.Waiting());
    bench.Device.Tick(10);
    // Ten more samples do not end the wait: *OPC? needs the trigger first and then the points.
    CHECK(bench.Session.Continue().empty());
    CHECK(other.Execute("ABOR").empty());
    // The abort counts as the end, so *OPC? answers 1, and no sample was kept.
    CHECK(bench.Session.Continue() == "1;0\n");
    // The condition is 0 now, and the detail of the error tells an ended wait from one still going
    // on.
    const std::string none = Stale + "the acquisition ended before its trigger\"";
    CheckRow(bench.Session, {"STAT:OPER:COND?;:FETC?;:FETC:TRIG:IND?", "0", {none, none}});

    // Triggered: Measuring (bit 4) rises; *OPC? answers once the points are taken.
    CHECK(bench.Session.Execute("TRIG:PATT #H20,#HFF;:INIT;*OPC?").empty());
    CHECK(bench.Session.Waiting());
    // Too few samples to reach #H20, so the second session still sees the wait.
    bench.Device.Tick(5);
    CheckRow(other, {"STAT:OPER:COND?;:STAT:OPER?", "32;32", {}});
    // Takes the input past 32, where the pattern is met, and on to the one point after it.
    bench.Device.Tick(40);
    CHECK(bench.Session.Continue() == "1\n");
    // 48 is 32 + 16: the event has gathered both the wait and the measuring since it was last
    // read. One sample before the trigger gives 31, 32, 33 and index 1.
    CheckRow(bench.Session, {"STAT:OPER?;:STAT:OPER:COND?;:FETC? (@1);:FETC:TRIG:IND?", "48;0;31,32,33;1", {}});
    // Without pre-trigger samples an immediate acquisition has its trigger at its start.
    CheckRow(bench.Session, {"*RST;:ACQ:POIN 2;:INIT;:STAT:OPER?;:FETC?;:FETC:TRIG:IND?", "16;;0", {}});
    // The trigger's index is known at the start, but its time needs a sample, and no tick has come
    // yet.
    CheckRow(bench.Session, {"FETC:TRIG:TIM?", "", {Stale + "no sample taken yet\""}});

    // A service request while it waits, on OPERation's bit 5.
    Bench served;
    // 128 + 64 = 192. *STB? is the only query, so no waiting reply adds 16.
    CheckRow(served.Session, {"STAT:OPER:ENAB 32;*SRE 128;:TRIG:SOUR BUS;:INIT;*STB?", "192", {}});
}

// Fetching removes nothing, so one finished acquisition serves all the rows. A second, still
// running, shows how the same range fills up.
TEST_CASE("FETCh? of chosen words and of a range of samples")
{
    Bench bench;
    bench.Device.Counting = true;
    bench.Device.Reads = 0x1FFFD; // the samples read 1FFFE to 20003: word 0 FFFE, FFFF, 0, 1, 2, 3
    bench.Session.Execute("ACQ:POIN 6;:INIT");
    bench.Device.Tick(6);
    // Word 0 then word 1 of each sample: 1FFFE gives 65534,1 and 20000 gives 0,2.
    const std::string both = "65534,1,65535,1,0,2,1,2,2,2,3,2";
    // Without a channel list both words come, in this order.
    CheckRow(bench.Session, {"FETC?;FETC? (@1,2)", both + ';' + both, {}});
    struct Case {
        std::string Message, Reply;
        std::vector<std::string> Errors;
    };
    // After the channels come the first sample, from 0, and how many. A range past the end is cut
    // short: 5,10 gives only the last sample. A start past the end gives an empty reply, but
    // 1000000 as a start or 0 as a count is refused. FORM INT sends a block, high byte first: #14
    // says one digit of length, then 4 bytes. The time 3000 is 00 00 0B B8, and its text needs the
    // length 7 because it contains zero bytes.
    const std::vector<Case> cases = {
        {"FETC? (@1)", "65534,65535,0,1,2,3", {}},
        {"FETC? (@2)", "1,1,2,2,2,2", {}},
        {"FETC? (@2,1)", "1,65534,1,65535,2,0,2,1,2,2,2,3", {}},
        {"FETC? 2", "0,2,1,2,2,2,3,2", {}},
        {"FETC? 2,2", "0,2,1,2", {}},
        {"FETC? (@1),4", "2,3", {}},
        {"FETC? (@1),1,3", "65535,0,1", {}},
        {"FETC? 5,10", "3,2", {}},
        {"FETC? 0,1000000", both, {}},
        {"FETC? 6;FETC? 999999,1;FETC? 5", ";;3,2", {}},
        {"FETC:TIM? 1,2", "1000,2000", {}},
        {"FETC:TIM? 5", "5000", {}},
        {"FORM INT;:FETC? (@1),0,2", std::string("#14\xFF\xFE\xFF\xFF"), {}},
        {"FORM INT;:FETC:TIM? 3,1", std::string("#14\x00\x00\x0B\xB8", 7), {}},
        {"FORM INT;:FETC? 6", "#10", {}},
        {"FETC? 1000000", "", {Range}},
        {"FETC? 0,0", "", {Range}},
        {"FETC? (@1),1,2,3", "", {"-108,\"Parameter not allowed\""}},
        {"FETC? 1,2,3", "", {"-108,\"Parameter not allowed\""}},
        {"FETC? (@3)", "", {"-222,\"Data out of range;no such channel\""}},
        {"FETC? (@1,1)", "", {"-224,\"Illegal parameter value;a channel listed twice\""}},
        {"FETC? 1,(@1)", "", {"-104,\"Data type error\""}},
        {"FETC:TIM? (@1)", "", {"-104,\"Data type error\""}},
        {"FETC? \"1\"", "", {"-104,\"Data type error\""}},
    };
    for (const Case &c : cases) {
        CheckRow(bench.Session, {c.Message, c.Reply, c.Errors});
        // Some rows switch to binary, and the format would carry over to the next row on this
        // shared session.
        bench.Session.Execute("FORM ASC");
    }

    // In parts while the acquisition runs: each part has what is taken so far.
    Bench running;
    running.Device.Counting = true;
    running.Session.Execute("ACQ:POIN 10;:INIT");
    running.Device.Tick(4);
    // The second range asks for three samples and gets the one there is. The third starts beyond
    // what is taken, and its empty reply still keeps its place after the semicolon.
    CheckRow(running.Session, {"FETC? (@1),0,3;:FETC? (@1),3,3;:FETC? (@1),6,3", "1,2,3;4;", {}});
    running.Device.Tick(6);
    // Asking again from 3 now gives all three samples, so a reader that was cut short can repeat
    // its range. From 9 only the tenth and last is left.
    CheckRow(running.Session, {"FETC? (@1),3,3;:FETC? (@1),6,3;:FETC? (@1),9,3", "4,5,6;7,8,9;10", {}});
}
