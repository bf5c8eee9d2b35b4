// Each output word and each line through the instrument: one word written
// with the other kept, the long word, a line set or cleared by bit and
// channel list or by name, a line read, the words and lines last written;
// their errors and limits, and the lock over every change.
#include "Rows.h"

#include <doctest/doctest.h>

#include <memory>
#include <string>
#include <vector>

using namespace testing;

namespace {

// These are whole error entries as the queue gives them, code and quoted text together, so a row
// fails when only the wording changes.
const std::string Locked = "-221,\"Settings conflict;locked by another connection\"";
const std::string Stale = "-230,\"Data corrupt or stale;nothing written yet\"";
const std::string NoChannel = "-222,\"Data out of range;no such channel\"";
// A name of the right form whose word or bit does not exist, such as W2_0 or W0_16, gives this
// error. A name without that form, such as FOO or W0_03, gives the next one: the same text under
// another code.
const std::string NoLine = "-222,\"Data out of range;no such line: W0_0 to W1_15\"";
const std::string NotALine = "-224,\"Illegal parameter value;no such line: W0_0 to W1_15\"";
const std::string BadLevel = "-224,\"Illegal parameter value;a line is 0, 1, OFF or ON\"";
// A number beyond its limit gets the bare text without a detail, as 65536 for a word or 16 for a
// bit.
const std::string Range = "-222,\"Data out of range\"";
const std::string DataType = "-104,\"Data type error\"";

// A message after the words 1234 (word 0) and 5678 (word 1) were written, one
// at a time: its reply, its errors and what reached the device after them
// ("" for nothing).
struct Case {
    std::string Message;
    std::string Reply;
    std::vector<std::string> Errors;
    // Each write is word 0 then word 1 in hex, and writes are parted by a comma: "123C 5678, 1234
    // 5678" is two writes.
    std::string Written;
};

// Runs every case on a bench of its own after the same setup, so no case depends on what an
// earlier one wrote and rows can be added in any order.
void CheckCases(const std::vector<Case> &cases, const std::vector<std::string> &setup)
{
    for (const Case &c : cases) {
        CAPTURE(c.Message);
        Bench bench;
        for (const std::string &message : setup)
            CHECK(bench.Session.Execute(message).empty());
        // An error left over from the setup would be counted among the case's own errors, so the
        // test stops here if there is one.
        REQUIRE(DrainErrors(bench.Session).empty());
        // The setup's writes are in the same record; their count marks where the case's own writes
        // begin.
        const std::size_t before = bench.Device.Written.size();
        CheckRow(bench.Session, {c.Message, c.Reply, c.Errors});
        // When the message wrote nothing the range is empty and its text is "", which is what the
        // refused rows and the queries expect.
        CHECK(WordsText({bench.Device.Written.begin() + std::ptrdiff_t(before), bench.Device.Written.end()}) ==
              c.Written);
    }
}

// Channel 1 is word 0 and channel 2 is word 1. The second message must keep the 1234 of the first,
// so the rows start from 1234 5678, in decimal 4660 and 22136.
const std::vector<std::string> Written1234And5678 = {"DIG:DATA #H1234,(@1)", "DIG:DATA #H5678,(@2)"};

} // namespace

TEST_CASE("one word is written with the other kept: 0000 before anything, else the value written last")
{
    Bench bench;
    // A second session on the same instrument: the words last written are kept by the instrument,
    // not by the session that wrote them.
    scpi::Session other(bench.Instrument, "127.0.0.1:40001");
    // Before any write the query is an error and not 0, although a write at this point would fill
    // the other word with 0000.
    CheckRow(bench.Session, {"SOUR:DIG:DATA?", "", {Stale}});
    CheckRow(bench.Session, {"SOUR:DIG:DATA? (@2)", "", {Stale}});
    CheckRow(bench.Session, {"DIG:DATA #H00FF,(@2)", "", {}});
    CHECK(WordsText(bench.Device.Written) == "0000 00FF");
    // The channel list sets the order of the reply: (@2,1) gives word 1 first, so 255,0.
    CheckRow(bench.Session, {"SOUR:DIG:DATA?;DATA? (@2);DATA? (@2,1)", "0,255;255;255,0", {}});
    // Another connection changes word 0; word 1 keeps what the first wrote.
    CheckRow(other, {"DIG:DATA 1,(@1)", "", {}});
    CheckRow(bench.Session, {"DIG:DATA 2,(@1)", "", {}});
    CheckRow(other, {"DIG:DATA 3,(@2)", "", {}});
    // The last write joins both connections: 0002 came from the first session and 0003 from the
    // other.
    CHECK(WordsText(bench.Device.Written) == "0000 00FF, 0001 00FF, 0002 00FF, 0002 0003");
    // Both words by default, as before.
    bench.Device.Written.clear();
    // 5 goes to both words without a list, 6 to both by list, and 7 to word 1 alone, which keeps
    // the 0006 just written by the same message.
    CheckRow(bench.Session, {"DIG:DATA 5;:DIG:DATA 6,(@1,2);:DIG:DATA 7,(@2)", "", {}});
    CHECK(WordsText(bench.Device.Written) == "0005 0005, 0006 0006, 0006 0007");
    // A write that fails changes nothing: the next one keeps the words before it.
    bench.Device.Failure = {scpi::DeviceState::Failed, "Error 5 writing."};
    CheckRow(other, {"DIG:DATA 9,(@1)", "", {"-240,\"Hardware error;Error 5 writing.\""}});
    bench.Device.Failure = {};
    // The refused 9 must not show up here: the words are still 6 and 7, those of the last write
    // that succeeded.
    CheckRow(other, {"FORM:DIG HEX;:SOUR:DIG:DATA?", "#H0006,#H0007", {}});
    CheckRow(bench.Session, {"DIG:DATA 8,(@1)", "", {}});
    CHECK(WordsText(bench.Device.Written) == "0005 0005, 0006 0006, 0006 0007, 0008 0007");
    // *TST? gives both words back; *RST writes 0000 to both.
    CheckRow(bench.Session, {"*TST?", "0", {}});
    CHECK(WordsText(bench.Device.Leaves) == "0008 0007");
    // After *RST the words count as written, so the query replies 0,0 and not the stale error.
    CheckRow(bench.Session, {"*RST;:SOUR:DIG:DATA?", "0,0", {}});
    CHECK(WordsText({bench.Device.Written.back()}) == "0000 0000");
}

TEST_CASE("the words: each word by channel list, both by default, the long word; their limits")
{
    // One value goes to each channel listed, whatever the order. A list of three is refused for
    // its length, so (@1,2,1) gives -223 while (@1,1) gives -224. The long word read back is 5678
    // hex times 65536 plus 1234 hex, or 22136 * 65536 + 4660 = 1450709556.
    CheckCases(
        {
            {"DIG:DATA #H00FF,(@2)", "", {}, "1234 00FF"},
            {"DIG:DATA #H00FF,(@1)", "", {}, "00FF 5678"},
            {"SOUR:DIG:DATA:WORD 255,(@2,1)", "", {}, "00FF 00FF"},
            {"DIG:DATA 255", "", {}, "00FF 00FF"},
            {"DIG:DATA 65535,(@1:2)", "", {}, "FFFF FFFF"},
            {"DIG:DATA 1,(@0)", "", {NoChannel}, ""},
            {"DIG:DATA 1,(@3)", "", {NoChannel}, ""},
            {"DIG:DATA 1,(@1,1)", "", {"-224,\"Illegal parameter value;a channel listed twice\""}, ""},
            {"DIG:DATA 1,(@1,2,1)", "", {"-223,\"Too much data;two channels at most\""}, ""},
            {"DIG:DATA 65536,(@1)", "", {Range}, ""},
            {"DIG:DATA 1,\"(@1)\"", "", {DataType}, ""},
            {"DIG:DATA 1,HEX", "", {"-148,\"Character data not allowed\""}, ""},
            {"DIG:DATA 1,(@1),(@2)", "", {"-108,\"Parameter not allowed\""}, ""},
            {"SOUR:DIG:DATA? (@2)", "22136", {}, ""},
            {"FORM:DIG HEX;:SOUR:DIG:DATA?;DATA? (@2,1)", "#H1234,#H5678;#H5678,#H1234", {}, ""},
            {"SOUR:DIG:DATA? (@3)", "", {NoChannel}, ""},
            {"SOUR:DIG:DATA? (@1),(@2)", "", {"-108,\"Parameter not allowed\""}, ""},
            // The long word: word 1 in the high half, both in one write.
            {"DIG:DATA:LWOR #H00FF0001", "", {}, "0001 00FF"},
            {"SOUR:DIG:DATA:LWOR 4294967295", "", {}, "FFFF FFFF"},
            {"DIG:DATA:LWOR 4294967296", "", {Range}, ""},
            {"SOUR:DIG:DATA:LWOR?", "1450709556", {}, ""},
            {"FORM:DIG HEX;:SOUR:DIG:DATA:LWOR?", "#H56781234", {}, ""},
            {"DIG:DATA:LWOR?", "305398015", {}, ""}, // without SOURce: the inputs, 1234 00FF
        },
        Written1234And5678);
}

// The level comes first, then either one bit number with an optional channel list, or one or more
// names; the two forms cannot be mixed. Names count words from 0 and channel lists from 1, so W1_3
// is bit 3 of (@2).
TEST_CASE("the lines: set and cleared by bit and channel list or by name, the rest of each word kept")
{
    // A level is rounded before it is checked: 1.4 and 0.5 become 1, while 1.5 becomes 2 and is
    // refused. The row that clears W0_2, W0_4, W0_5, W0_9 and W0_12 names exactly the bits set in
    // 1234, hence 0000. For the query of bit 10 with (@2,1), 5678 has the bit set and 1234 has
    // not, hence 1,0.
    CheckCases(
        {
            {"DIG:DATA:BIT 1,0", "", {}, "1235 5679"},
            {"DIG:DATA:BIT 0,2,(@1)", "", {}, "1230 5678"},
            {"SOUR:DIG:DATA:BIT ON,15,(@2)", "", {}, "1234 D678"},
            {"DIG:DATA:BIT 1,8,(@2,1)", "", {}, "1334 5778"},
            {"DIG:DATA:BIT OFF,W1_3", "", {}, "1234 5670"},
            {"DIG:DATA:BIT 1,W0_0,W1_0,w0_15", "", {}, "9235 5679"},
            {"DIG:DATA:BIT 0,W0_2,W0_4,W0_5,W0_9,W0_12", "", {}, "0000 5678"},
            {"DIG:DATA:BIT 1,W0_2", "", {}, "1234 5678"}, // high already: written all the same
            {"DIG:DATA:BIT 1.4,W0_0", "", {}, "1235 5678"},
            {"DIG:DATA:BIT 0.5,W0_0", "", {}, "1235 5678"},
            {"DIG:DATA:BIT #H1,W0_0", "", {}, "1235 5678"},
            {"DIG:DATA:BIT 1,W0_3;BIT 0,W0_3", "", {}, "123C 5678, 1234 5678"},
            // The level
            {"DIG:DATA:BIT 2,W0_0", "", {BadLevel}, ""},
            {"DIG:DATA:BIT -1,W0_0", "", {BadLevel}, ""},
            {"DIG:DATA:BIT 1.5,W0_0", "", {BadLevel}, ""},
            {"DIG:DATA:BIT HIGH,W0_0", "", {BadLevel}, ""},
            {"DIG:DATA:BIT \"1\",W0_0", "", {DataType}, ""},
            {"DIG:DATA:BIT 1 V,W0_0", "", {"-138,\"Suffix not allowed\""}, ""},
            // The line: its bit, its word, its name
            {"DIG:DATA:BIT 1,15,(@2)", "", {}, "1234 D678"},
            {"DIG:DATA:BIT 1,16", "", {Range}, ""},
            {"DIG:DATA:BIT 1,-1", "", {Range}, ""},
            {"DIG:DATA:BIT 1,3,(@3)", "", {NoChannel}, ""},
            {"DIG:DATA:BIT 1,3,(@1),(@2)", "", {"-108,\"Parameter not allowed\""}, ""},
            {"DIG:DATA:BIT 1,W1_15", "", {}, "1234 D678"},
            {"DIG:DATA:BIT 1,W2_0", "", {NoLine}, ""},
            {"DIG:DATA:BIT 1,W0_16", "", {NoLine}, ""},
            {"DIG:DATA:BIT 1,W99999999999_0", "", {NoLine}, ""},
            {"DIG:DATA:BIT 1,FOO", "", {NotALine}, ""},
            {"DIG:DATA:BIT 1,W0", "", {NotALine}, ""},
            {"DIG:DATA:BIT 1,W0_", "", {NotALine}, ""},
            {"DIG:DATA:BIT 1,W_3", "", {NotALine}, ""},
            {"DIG:DATA:BIT 1,W0_3X", "", {NotALine}, ""},
            {"DIG:DATA:BIT 1,W0_03", "", {NotALine}, ""}, // a name, not a number: no leading zeros
            {"DIG:DATA:BIT 1,W0_3,3", "", {DataType}, ""},
            {"DIG:DATA:BIT 1,W0_3,(@1)", "", {DataType}, ""},
            {"DIG:DATA:BIT 1,W0_3,W9_0", "", {NoLine}, ""}, // every line is checked before anything is written
            {"DIG:DATA:BIT 1", "", {"-109,\"Missing parameter\""}, ""},
            {"DIG:DATA:BIT", "", {"-109,\"Missing parameter\""}, ""},
            // The lines last written
            {"SOUR:DIG:DATA:BIT? W0_2,W1_3,W1_0", "1,1,0", {}, ""},
            {"SOUR:DIG:DATA:BIT? 4", "1,1", {}, ""},
            {"SOUR:DIG:DATA:BIT? 10,(@2,1)", "1,0", {}, ""},
            {"DIG:DATA:BIT 1,W1_0;:SOUR:DIG:DATA:BIT? W1_0", "1", {}, "1234 5679"},
            {"SOUR:DIG:DATA:BIT? W0_16", "", {NoLine}, ""},
            {"SOUR:DIG:DATA:BIT?", "", {"-109,\"Missing parameter\""}, ""},
        },
        Written1234And5678);
}

TEST_CASE("nothing written yet: a line changed or a word written starts from 0000 in both words")
{
    // With an empty setup, a change works from 0000 while a query is refused. Clearing a line that
    // is already low still writes 0000 0000, just as setting a high one does.
    CheckCases(
        {
            {"DIG:DATA #H00FF,(@2)", "", {}, "0000 00FF"},
            {"DIG:DATA:BIT 1,W0_3", "", {}, "0008 0000"},
            {"DIG:DATA:BIT 1,3,(@2)", "", {}, "0000 0008"},
            {"DIG:DATA:BIT 0,W0_3", "", {}, "0000 0000"},
            {"SOUR:DIG:DATA:BIT? W0_3", "", {Stale}, ""},
            {"SOUR:DIG:DATA:LWOR?", "", {Stale}, ""},
            {"SOUR:DIG:DATA? (@1)", "", {Stale}, ""},
        },
        {});
}

TEST_CASE("the input lines: one read for every line named, by bit and channel list or by name")
{
    // The inputs are 00FF (word 0) and 1234 (word 1).
    CheckRows({
        {"DIG:DATA:BIT? 3", "1,0", {}},
        {"SENS:DIG:DATA:BIT? 2,(@2)", "1", {}},
        {"DIG:DATA:BIT? 12,(@2,1)", "1,0", {}},
        {"DIG:DATA:BIT? W1_2,W0_8,W0_7,W1_12,W1_15", "1,0,1,1,0", {}},
        {"DIG:DATA:BIT? w0_0,W0_0", "1,1", {}},
        {"FORM:DIG HEX;:DIG:DATA:BIT? W0_0", "1", {}}, // a level, whatever the words' format
        {"DIG:DATA:BIT? 16", "", {Range}},
        {"DIG:DATA:BIT? 0,(@3)", "", {NoChannel}},
        {"DIG:DATA:BIT? W2_0", "", {NoLine}},
        {"DIG:DATA:BIT? W0_1,BAR", "", {NotALine}},
        {"DIG:DATA:BIT? W0_1,1", "", {DataType}},
        {"DIG:DATA:BIT?", "", {"-109,\"Missing parameter\""}},
    });
    // The failures need a device whose state the test can set, so they run on a bench of their
    // own.
    Bench bench;
    bench.Device.Failure = {scpi::DeviceState::Failed, "Error 5 reading."};
    CheckRow(bench.Session, {"DIG:DATA:BIT? W0_0", "", {"-240,\"Hardware error;Error 5 reading.\""}});
    // The device's state picks the code, -240 for Failed and -241 for Missing, and its text
    // follows the standard one as the detail.
    bench.Device.Failure = {scpi::DeviceState::Missing, "Not detected, can't read."};
    CheckRow(bench.Session, {"DIG:DATA:BIT? 0", "", {"-241,\"Hardware missing;Not detected, can't read.\""}});
}

TEST_CASE("every change of a word or a line is refused under another connection's lock; reads are not")
{
    Bench bench;
    // Held by pointer so that the session can be ended in the middle of the test.
    auto holder = std::make_unique<scpi::Session>(bench.Instrument, "127.0.0.1:40001");
    // The words are written before the lock is asked for; the reply 1 is the lock being granted.
    CheckRow(*holder, {"DIG:DATA #H1234,(@1);DATA #H5678,(@2);:SYST:LOCK:REQ?", "1", {}});
    // The holder's two writes are dropped, so the checks below see only what was written under the
    // lock and after it.
    bench.Device.Written.clear();
    // Each way to change an output appears once: a word, both words by list, the long word, and a
    // line by name, by bit with a channel, and by bit alone.
    for (const char *change : {"DIG:DATA 1,(@2)", "DIG:DATA 1,(@1,2)", "DIG:DATA:LWOR 1", "DIG:DATA:BIT 1,W0_3",
                               "DIG:DATA:BIT 0,3,(@1)", "SOUR:DIG:DATA:BIT 1,15"})
        CheckRow(bench.Session, {change, "", {Locked}});
    CHECK(bench.Device.Written.empty());
    // The refused changes left the outputs at 1234 and 5678 hex, and bit 3 of 5678 is set. The
    // last 1 is an input line, bit 0 of 00FF.
    CheckRow(bench.Session, {"SOUR:DIG:DATA?;:SOUR:DIG:DATA:BIT? W1_3;:DIG:DATA:BIT? W0_0", "4660,22136;1;1", {}});
    // The holder's own changes go through and keep the other word.
    CheckRow(*holder, {"DIG:DATA:BIT 1,W0_15", "", {}});
    holder.reset(); // the lock ends with its connection
    CheckRow(bench.Session, {"DIG:DATA 0,(@2)", "", {}});
    // W0_15 adds 8000 to 1234, giving 9234. The other session then writes word 1 and keeps that
    // 9234, although the connection that wrote it has gone.
    CHECK(WordsText(bench.Device.Written) == "9234 5678, 9234 0000");
}
