// The device through the instrument: reads and writes in every format, the
// device's errors in the queue, *TST?, *RST, *IDN?, the acquisition and its
// replies in ASCII and in blocks, *TRG, and the lock between two connections.
#include "Rows.h"

#include <doctest/doctest.h>

#include <memory>
#include <string>
#include <vector>

using namespace testing;

namespace {

// What a connection finds in its queue when it tries to change the device while another one holds
// the lock. The part after the semicolon is the detail added to the standard text.
const std::string Locked = "-221,\"Settings conflict;locked by another connection\"";

} // namespace

TEST_CASE("words in decimal, hexadecimal and binary")
{
    // The fake device's inputs are 0x00FF and 0x1234. As one long word the second is the high
    // half: 0x1234 * 65536 + 0x00FF = 305398015. Each row starts with the default formats, so the
    // ones that want another format set it in the same message.
    CheckRows({
        {"DIG:DATA?", "255,4660", {}},
        {"FORM:DIG HEX;:DIG:DATA?", "#H00FF,#H1234", {}},
        {"FORM:DIG BIN;:DIG:DATA? (@2)", "#B0001001000110100", {}},
        {"DIG:DATA:LWOR?", "305398015", {}},
        {"FORM:DIG HEX;:DIG:DATA:LWOR?", "#H123400FF", {}},
        {"FORM:DIG BIN;:DIG:DATA:LWOR?", "#B00010010001101000000000011111111", {}},
        {"FORM:DIG HEX;:DIG:DATA 10;:SOUR:DIG:DATA?", "#H000A,#H000A", {}},
        {"FORM:DIG DEC;DIG?", "DEC", {}},
        {"SYST:DEV:IND?", "0", {}},
    });
}

TEST_CASE("a write reaches both output words; every connection reads back the last value written")
{
    Bench bench;
    // A second connection to the same instrument. It reads back what the first one wrote, so the
    // last value belongs to the instrument and not to a session.
    scpi::Session other(bench.Instrument, "127.0.0.1:40001");
    CheckRow(bench.Session, {"SOUR:DIG:DATA?", "", {"-230,\"Data corrupt or stale;nothing written yet\""}});
    // Two writes in one message both reach the device, in order, each value going to both words.
    CheckRow(bench.Session, {"DIG:DATA #H1234;:DIG:DATA 7", "", {}});
    CHECK(WordsText(bench.Device.Written) == "1234 1234, 0007 0007");
    CheckRow(other, {"SOURCE:DIGITAL:DATA:WORD?", "7,7", {}});
    // A failed write leaves the value before it.
    bench.Device.Failure = {scpi::DeviceState::Failed, "Error 5 writing."};
    CheckRow(other, {"DIG:DATA 9", "", {"-240,\"Hardware error;Error 5 writing.\""}});
    bench.Device.Failure = {};
    CheckRow(bench.Session, {"SOUR:DIG:DATA?", "7,7", {}});
}

TEST_CASE("the device's errors: -240 with the sentence or the fault, -241 without a device")
{
    const std::string fault = "Segmentation fault at address 0x7f3a12c4 in module 'KavroUSB.dll'. Read of address 0x0.";
    struct Case {
        scpi::DeviceOutcome Failure;
        std::string Error;
    };
    // A quote inside a sentence is doubled, as SCPI strings require, so that the reader of the
    // queue can still find where the text ends.
    for (const Case &c : std::vector<Case>{
             {{scpi::DeviceState::Failed, "Error 5 reading."}, "-240,\"Hardware error;Error 5 reading.\""},
             {{scpi::DeviceState::Failed, fault}, "-240,\"Hardware error;" + fault + "\""},
             {{scpi::DeviceState::Missing, "Not detected, can't read."},
              "-241,\"Hardware missing;Not detected, can't read.\""},
             {{scpi::DeviceState::Failed, "a \"quoted\" word"}, "-240,\"Hardware error;a \"\"quoted\"\" word\""},
         }) {
        CAPTURE(c.Error);
        Bench bench;
        bench.Device.Failure = c.Failure;
        // A failing query gives no reply of its own but doesn't stop the message: *IDN? after it
        // still answers, without a separator in front.
        CheckRow(bench.Session, {"DIG:DATA?;*IDN?", "OstrelTest,KavroUSB,0,1.0.0", {c.Error}});
        CheckRow(bench.Session, {"DIG:DATA:LWOR?", "", {c.Error}});
        CheckRow(bench.Session, {"DIG:DATA 1", "", {c.Error}});
        bench.Device.Failure = {};
        CheckRow(bench.Session, {"DIG:DATA?", "255,4660", {}}); // the instrument goes on
    }
    Bench bench;
    // Without an index there is no device to name, and the error is reported although Failure is
    // not set.
    bench.Device.DeviceIndex.reset();
    CheckRow(bench.Session, {"SYST:DEV:IND?", "", {"-241,\"Hardware missing;no device detected\""}});
    // A long sentence is cut so that the description stays within 255 characters.
    bench.Device.Failure = {scpi::DeviceState::Failed, std::string(400, 'x')};
    // "Hardware error;" takes 15 of the 255 characters, which leaves 240 for the sentence.
    CheckRow(bench.Session, {"DIG:DATA?", "", {"-240,\"Hardware error;" + std::string(255 - 15, 'x') + "\""}});
}

TEST_CASE("*TST? answers 0 or 1, one error per faulty line, and writes back the value before")
{
    Bench bench;
    CheckRow(bench.Session, {"*TST?", "0", {}});
    CHECK(WordsText(bench.Device.Leaves) == "0000 0000"); // nothing written before: 0000
    bench.Session.Execute("DIG:DATA #HA5");
    bench.Device.Faults = {{3, "w0_3 stuck low"}, {24, "w1_8 bridged with w1_9 (AND)"}};
    CheckRow(bench.Session, {"*TST?", "1", {"103,\"w0_3 stuck low\"", "124,\"w1_8 bridged with w1_9 (AND)\""}});
    CHECK(WordsText(bench.Device.Leaves) == "0000 0000, 00A5 00A5");
    // The self-test leaves the value last written, A5 or 165, and doesn't replace it as the value
    // to read back.
    CheckRow(bench.Session, {"SOUR:DIG:DATA?", "165,165", {}});
    // A test that could not finish passes nothing.
    bench.Device.Failure = {scpi::DeviceState::Failed, "Error 5 reading."};
    CheckRow(bench.Session, {"*TST?", "1", {"-240,\"Hardware error;Error 5 reading.\""}});
    bench.Device.Failure = {};
    // Its patterns would reach the outputs between the samples of an acquisition.
    CheckRow(bench.Session, {"INIT;*TST?", "", {"-221,\"Settings conflict;an acquisition is running\""}});
    // Three tests reached the device: the clean one, the faulty one and the failed one. The one
    // refused during the acquisition did not.
    CHECK(bench.Device.SelfTests == 3);
}

TEST_CASE("*RST writes 0000, stops and forgets the acquisition and sets the formats back")
{
    Bench bench;
    // Moves every setting away from its default, so the next row can tell that each was set back.
    // A header without a leading colon goes on from the level of the one before it, so DATA and
    // BORD here belong to FORMat.
    bench.Session.Execute("FORM:DIG HEX;DATA INT;BORD SWAP;:ACQ:POIN 5;:DIG:DATA 9;:INIT");
    // Two samples of five: the acquisition is still running when *RST arrives, so it has something
    // to stop as well as samples to forget.
    bench.Device.Tick(2);
    CheckRow(bench.Session, {"*RST;ACQ:COUN?;:STAT:OPER:COND?;:FORM:DIG?;DATA?;BORD?;:ACQ:POIN?;:SOUR:DIG:DATA?",
                             "0;0;DEC;ASC,0;NORM;1000;0,0", {}});
    CHECK(WordsText(bench.Device.Written) == "0009 0009, 0000 0000");
    bench.Device.Failure = {scpi::DeviceState::Failed, "Error 5 writing."};
    // The formats go back to their defaults even when the write of 0000 fails.
    CheckRow(bench.Session, {"FORM:DIG HEX;*RST;DIG?", "DEC", {"-240,\"Hardware error;Error 5 writing.\""}});
}

TEST_CASE("*IDN?: four fields, no comma inside one, at most 72 characters")
{
    struct Case {
        scpi::Identity Identity;
        std::uint32_t Index;
        std::string Reply;
    };
    // Commas separate the fields of the reply and a semicolon separates replies, so both become
    // spaces inside a field. In the long case the parts around the model take 11 + 11 + 6 = 28
    // characters, which leaves 44 of the 72 for it: the model is cut, while the index and the
    // version stay whole.
    for (const Case &c : std::vector<Case>{
             {{"KavroUSB", "1.0.0"}, 3, "OstrelTest,KavroUSB,3,1.0.0"},
             {{"Kavro,USB;DIO", "1,2"}, 0, "OstrelTest,Kavro USB DIO,0,1 2"},
             {{std::string(100, 'M'), "1.0.0"}, 4294967295u,
              "OstrelTest," + std::string(72 - 28, 'M') + ",4294967295,1.0.0"},
         }) {
        FakeDevice device;
        device.DeviceIndex = c.Index;
        scpi::Instrument instrument(device, c.Identity);
        scpi::Session session(instrument, "127.0.0.1:40000");
        const std::string reply = session.Execute("*IDN?");
        CHECK(reply == c.Reply + '\n');
        // 72 characters and the LF.
        CHECK(reply.size() <= 73);
    }
}

TEST_CASE("an acquisition: points, count, samples and their times, in ASCII and in blocks")
{
    Bench bench;
    // All four bytes differ, so a swap of bytes or of words would show. In decimal the words are
    // 258 and 41136.
    bench.Device.Inputs[0] = 0x0102;
    bench.Device.Inputs[1] = 0xA0B0;
    CheckRow(bench.Session, {"ACQ:POIN 3;POIN?;:INIT;:ACQ:COUN?", "3;0", {}});
    CHECK(bench.Device.Points() == 3);
    bench.Device.Tick(2);
    CheckRow(bench.Session, {"ACQ:COUN?;:FETC?;FETC:TIM?", "2;258,41136,258,41136;0,1000", {}});
    // Five are asked for but only one is taken, as the third sample completes the run.
    bench.Device.Tick(5); // no more than the points
    CheckRow(bench.Session, {"ACQ:COUN?;:FORM:DIG HEX;:FETC?", "3;#H0102,#HA0B0,#H0102,#HA0B0,#H0102,#HA0B0", {}});
    const std::string words = "\x01\x02\xA0\xB0";
    // In the block's header the 2 says that two digits of length follow, and 12 is that length: 3
    // samples of 2 words of 2 bytes. The high byte of a word comes first unless the order is
    // swapped.
    CheckRow(bench.Session, {"FORM INT;:FETC?", "#212" + words + words + words, {}});
    // Swapping turns the bytes within each word; the order of the words stays the same.
    CheckRow(bench.Session, {"FORM:BORD SWAP;:FETC?", "#212\x02\x01\xB0\xA0\x02\x01\xB0\xA0\x02\x01\xB0\xA0", {}});
    // Times are four-byte integers in microseconds: 0, 1000 (0x3E8) and 2000 (0x7D0), low byte
    // first while the order is swapped. The strings are built with their length because the data
    // holds zero bytes, where a plain literal would end.
    CheckRow(bench.Session,
             {"FETC:TIM?", std::string("#212") + std::string("\x00\x00\x00\x00\xE8\x03\x00\x00\xD0\x07\x00\x00", 12), {}});
    CheckRow(bench.Session,
             {"FORM:BORD NORM;:FETC:TIM?", std::string("#212") + std::string("\x00\x00\x00\x00\x00\x00\x03\xE8\x00\x00\x07\xD0", 12), {}});
    // Before any acquisition, or after *RST: no data, -230 and no reply.
    const std::string stale = "-230,\"Data corrupt or stale;no acquisition\"";
    Bench fresh;
    // Each of the three queries queues its own error, in either format, and none adds to the
    // reply; not even an empty block is sent.
    CheckRow(fresh.Session, {"FETC?;FETC:TIM?;:FORM INT;:FETC?", "", {stale, stale, stale}});
    CheckRow(bench.Session, {"*RST;:FETC?;:ACQ:COUN?", "0", {stale}});
}

TEST_CASE("acquisition settings and their errors")
{
    // A number of points is rounded to a whole one, so 10.5 gives 11, and one past either limit is
    // refused, not clamped. A second ABORt with nothing running is no error, while a second
    // INITiate is.
    CheckRows({
        {"ACQ:POIN?", "1000", {}},
        {"ACQ:POIN 1;POIN?", "1", {}},
        {"ACQ:POIN 1000000;POIN?", "1000000", {}},
        {"ACQ:POIN MIN;POIN?;POIN MAX;POIN?;POIN DEF;POIN?", "1;1000000;1000", {}},
        {"ACQ:POIN 0", "", {"-222,\"Data out of range\""}},
        {"ACQ:POIN 1000001", "", {"-222,\"Data out of range\""}},
        {"ACQ:POIN 10.5;POIN?", "11", {}},
        {"ACQ:POIN LOTS", "", {"-141,\"Invalid character data\""}},
        {"INIT;INIT", "", {"-213,\"Init ignored;an acquisition is running\""}},
        {"ABOR;ABOR", "", {}},
        {"INIT 5", "", {"-108,\"Parameter not allowed\""}},
    });
}

TEST_CASE("*TRG and the bus's trigger start an acquisition as INITiate does, with its errors")
{
    const std::string running = "-213,\"Init ignored;an acquisition is running\"";
    // 16 is bit 4 of the operation condition register, set while the acquisition runs. After an
    // ABORt the next *TRG starts a run again, so the refusal depends on the running state and not
    // on an earlier trigger.
    CheckRows({
        {"ACQ:POIN 7;*TRG;:STAT:OPER:COND?;:ACQ:COUN?", "16;0", {}},
        {"*TRG;*TRG", "", {running}},
        {"INIT;*TRG", "", {running}},
        {"*TRG;:INIT", "", {running}},
        {"*TRG;:ABOR;*TRG;:STAT:OPER:COND?", "16", {}},
        {"*TRG 5", "", {"-108,\"Parameter not allowed\""}},
        {"*TRG?", "", {"-113,\"Undefined header\""}},
    });
    Bench bench;
    bench.Session.Execute("ACQ:POIN 3");
    // The bus's trigger is a call on the session, not a message, so it has no reply; what it did
    // shows in the device and in the error queue.
    bench.Session.Trigger();
    CHECK(bench.Device.Points() == 3);
    bench.Device.Tick();
    bench.Session.Trigger();
    // The refused trigger left its error for this row to find, and the one sample taken shows the
    // run went on undisturbed. The 16 from *ESR? is the execution error bit, which errors from
    // -200 to -299 set.
    CheckRow(bench.Session, {"ACQ:COUN?;*ESR?", "1;16", {running}});
    // Its starter is told of the device error that stops it, as INITiate's is.
    bench.Device.Tick(2);
    // The two samples before this completed the run of three, so this trigger is accepted and
    // starts another.
    bench.Session.Trigger();
    bench.Device.Failure = {scpi::DeviceState::Failed, "Error 5 reading."};
    // The failure meets the acquisition while it takes a sample, outside any message, and still
    // ends up in the queue of the session that started it.
    bench.Device.Tick();
    CheckRow(bench.Session, {"STAT:QUES:COND?", "512", {"-240,\"Hardware error;Error 5 reading.\""}});
}

TEST_CASE("ABORt stops the acquisition and keeps its samples; INITiate starts afresh")
{
    Bench bench;
    // With the default of 1000 points three samples can't complete the run, so it is ABORt that
    // stops it.
    bench.Session.Execute("INIT");
    bench.Device.Tick(3);
    CheckRow(bench.Session, {"ABOR;STAT:OPER:COND?;:ACQ:COUN?", "0;3", {}});
    // Samples due after the stop are not taken: the count in the next row is still 3.
    bench.Device.Tick(3);
    CheckRow(bench.Session, {"ACQ:COUN?;:INIT;:ACQ:COUN?", "3;0", {}});
}

TEST_CASE("the lock: one connection holds it, the others may read but not change the device")
{
    Bench bench;
    // Held by pointer so that the connection can be ended in the middle of the test.
    auto other = std::make_unique<scpi::Session>(bench.Instrument, "127.0.0.1:40001");
    CheckRow(bench.Session, {"SYST:LOCK:OWN?", "\"NONE\"", {}});
    // Asking again for a lock already held answers 1, and holding it twice takes no second
    // release.
    CheckRow(*other, {"SYST:LOCK:REQ?;REQ?;OWN?", "1;1;\"127.0.0.1:40001\"", {}});
    CheckRow(bench.Session, {"SYST:LOCK:REQ?;OWN?", "0;\"127.0.0.1:40001\"", {}});
    // Everything that would change the device or the run is refused, even ABORt and the release of
    // a lock held by another. The error is queued and no reply is given, also for *TST?, which is
    // a query.
    for (const char *change : {"DIG:DATA 5", "*RST", "*TST?", "INIT", "*TRG", "ABOR", "SYST:LOCK:REL"})
        CheckRow(bench.Session, {change, "", {Locked}});
    bench.Session.Trigger();
    CHECK(DrainErrors(bench.Session) == std::vector<std::string>{Locked});
    CHECK_FALSE(bench.Session.Lock());
    CHECK_FALSE(bench.Session.Unlock());
    CHECK(bench.Instrument.LockOwner() == "127.0.0.1:40001");
    // Run 0 means that no acquisition has ever started, so neither INIT, *TRG nor the trigger got
    // through.
    CHECK(bench.Device.Acquisition().Run == 0);
    CHECK(bench.Device.Written.empty());
    CHECK(bench.Device.SelfTests == 0);
    // Settings are not covered by the lock: formats, points and status can be changed by a
    // connection that doesn't hold it.
    CheckRow(bench.Session, {"DIG:DATA?;:ACQ:COUN?;:FORM:DIG HEX;:ACQ:POIN 5;*CLS;:STAT:PRES", "255,4660;0", {}});
    // The holder changes the device as usual.
    CheckRow(*other, {"DIG:DATA 6;:INIT;:ABOR", "", {}});
    // Released, the lock is free for the other.
    CheckRow(*other, {"SYST:LOCK:REL;:SYST:LOCK:OWN?", "\"NONE\"", {}});
    CheckRow(bench.Session, {"SYST:LOCK:REQ?;:DIG:DATA 7", "1", {}});
    CheckRow(*other, {"DIG:DATA 8", "", {Locked}});
    CheckRow(bench.Session, {"SYST:LOCK:REL", "", {}});
    // The lock ends with its connection.
    CheckRow(*other, {"SYST:LOCK:REQ?", "1", {}});
    // Destroying the session stands for a connection that closes without releasing its lock.
    other.reset();
    CheckRow(bench.Session, {"SYST:LOCK:OWN?;REQ?;:DIG:DATA 9", "\"NONE\";1", {}});
    // Only the values written by a holder, or with the lock free, are here; 5 and 8 were refused
    // before they reached the device.
    CHECK(WordsText(bench.Device.Written) == "0006 0006, 0007 0007, 0009 0009");
}

TEST_CASE("the lock for a transport: Lock as SYSTem:LOCK:REQuest?, Unlock only by its holder; each freeing told")
{
    int freed = 0;
    FakeDevice device;
    // The third argument is called when a lock is freed. The counter is declared before the
    // instrument and the sessions, because a session that ends while it holds a lock calls it too.
    scpi::Instrument instrument(device, {"KavroUSB", "1.0.0"}, [&freed] { ++freed; });
    scpi::Session first(instrument, "127.0.0.1:40000");
    auto second = std::make_unique<scpi::Session>(instrument, "127.0.0.1:40001");
    CHECK_FALSE(first.Unlock()); // free: nothing to unlock
    CHECK(first.Lock());
    CHECK(first.Lock()); // already its own
    CheckRow(*second, {"SYST:LOCK:REQ?;OWN?", "0;\"127.0.0.1:40000\"", {}});
    CHECK_FALSE(second->Lock());
    CHECK_FALSE(second->Unlock());
    CheckRow(*second, {"SYST:LOCK:REL", "", {Locked}});
    CHECK(freed == 0);
    // One Unlock is enough although Lock was called twice: the lock is held or not, it is not
    // counted.
    CHECK(first.Unlock());
    CHECK(freed == 1);
    CHECK_FALSE(first.Unlock());
    // Releasing a free lock by command is no error, while Unlock reports false for it; neither
    // calls the function.
    CheckRow(first, {"SYST:LOCK:REL", "", {}}); // a free lock: nothing freed
    CHECK(freed == 1);
    CHECK(second->Lock());
    CheckRow(*second, {"SYST:LOCK:REL", "", {}});
    CHECK(freed == 2);
    CheckRow(*second, {"SYST:LOCK:REQ?", "1", {}});
    // The lock held by a session that ends is freed and told like any other, so one waiting for it
    // can learn of it.
    second.reset(); // its holder ends
    CHECK(freed == 3);
    CHECK(instrument.LockOwner().empty());
}

TEST_CASE("the shared lock: sharers of one key change the device, the rest are kept off, exclusive and shared exclude each other")
{
    int freed = 0;
    FakeDevice device;
    scpi::Instrument instrument(device, {"KavroUSB", "1.0.0"}, [&freed] { ++freed; });
    scpi::Session first(instrument, "127.0.0.1:40000");
    scpi::Session second(instrument, "127.0.0.1:40001");
    auto third = std::make_unique<scpi::Session>(instrument, "127.0.0.1:40002");
    using State = scpi::Instrument::LockState;
    // Puts the state in one comparable list: an exclusive lock held by anyone, the number of
    // sharers, then whether this session holds the exclusive lock and whether it holds a share.
    // {0, 2, 0, 1} is a sharer, one of two.
    const auto state = [](const scpi::Session &session) {
        const State s = session.Locks();
        return std::vector<int>{s.Exclusive, int(s.Holders), s.OwnExclusive, s.OwnShared};
    };

    CHECK_FALSE(first.LockShared("")); // a share needs a key
    REQUIRE(first.LockShared("bench"));
    CHECK(first.LockShared("bench")); // already its own
    // While the lock is shared, a share is granted only for the key the first sharer gave.
    CHECK_FALSE(second.LockShared("other"));
    REQUIRE(second.LockShared("bench"));
    CHECK(state(*third) == std::vector<int>{0, 2, 0, 0});
    CHECK(state(first) == std::vector<int>{0, 2, 0, 1});
    CHECK(instrument.LockOwner() == "127.0.0.1:40000, 127.0.0.1:40001");
    // Neither an exclusive lock for anyone, a sharer included, nor a change
    // by a session without a share.
    CHECK_FALSE(third->Lock());
    // This session has a share itself, but the second one would be shut out, so it is refused.
    CHECK_FALSE(first.Lock());
    CheckRow(*third, {"SYST:LOCK:REQ?;:DIG:DATA 5", "0", {Locked}});
    CheckRow(*third, {"SYST:LOCK:REL", "", {Locked}});
    CheckRow(first, {"DIG:DATA 6", "", {}});
    CheckRow(second, {"DIG:DATA 7", "", {}});

    // The last sharer but one leaves: the one left may lock exclusively too,
    // and then no share is granted to another.
    CHECK(second.UnlockShared());
    CHECK_FALSE(second.UnlockShared());
    // Told although one sharer is left: a share given up may be what another session was waiting
    // for, as the next Lock shows. The failed second UnlockShared told nothing.
    CHECK(freed == 1);
    REQUIRE(first.Lock());
    CHECK(state(*third) == std::vector<int>{1, 1, 0, 0});
    // With an exclusive lock the owner is its holder alone, named once although it has a share
    // too.
    CHECK(instrument.LockOwner() == "127.0.0.1:40000");
    // The right key doesn't help here, as the exclusive lock comes before the share.
    CHECK_FALSE(second.LockShared("bench"));
    CHECK(first.Unlock());
    // Giving up the exclusive lock leaves the share in place; each has to be released by itself.
    CHECK(state(first) == std::vector<int>{0, 1, 0, 1});

    // An exclusive holder keeps every share off; a session's locks end with it.
    CHECK(first.UnlockShared());
    REQUIRE(third->Lock());
    CHECK_FALSE(first.LockShared("bench"));
    // The exclusive holder may add a share of its own, so one session can hold both, whichever it
    // took first.
    CHECK(third->LockShared("bench"));
    CHECK(state(first) == std::vector<int>{1, 1, 0, 0});
    freed = 0;
    third.reset();
    // The session held both locks, yet its end is told once.
    CHECK(freed == 1);
    CHECK(state(first) == std::vector<int>{0, 0, 0, 0});
    // With the last share gone its key is forgotten, and the next sharer sets a new one.
    CHECK(first.LockShared("any key now"));
    // The write of 5 by the session without a share is missing, and none of the lock calls wrote
    // anything.
    CHECK(WordsText(device.Written) == "0006 0006, 0007 0007");
}
