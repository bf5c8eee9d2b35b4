// The error queue and the status registers: first in first out, the overflow
// rule, the event bits of each class of error, the status byte and its
// summaries, OPERation and QUEStionable, *CLS, *OPC and *OPC?, *WAI, the
// status byte read between messages, and device clear.
#include "Rows.h"

#include <doctest/doctest.h>

#include <string>
#include <vector>

using namespace testing;

// Each faulty message queues its error without a reply, so the three errors can be read back in
// order with later queries.
TEST_CASE("the error queue is first in, first out, and says 0,\"No error\" when empty")
{
    Bench bench;
    bench.Session.Execute("FOO");
    bench.Session.Execute("DIG:DATA 70000");
    bench.Session.Execute("FORM:DIG OCT");
    // Counting removes nothing, while SYST:ERR? takes the oldest entry away: the count goes from 3
    // to 2 after one read.
    CHECK(bench.Session.Execute("SYST:ERR:COUN?") == "3\n");
    CHECK(bench.Session.Execute("SYST:ERR?") == "-113,\"Undefined header\"\n");
    CHECK(bench.Session.Execute("SYST:ERR:COUN?") == "2\n");
    // ERR? without a leading colon stays under SYST. Two entries are left, so the third and fourth
    // reads find the queue empty and still answer rather than fail.
    CHECK(bench.Session.Execute("SYST:ERR?;ERR?;ERR?;ERR?")
          == "-222,\"Data out of range\";-141,\"Invalid character data\";0,\"No error\";0,\"No error\"\n");
}

TEST_CASE("a full queue keeps its oldest errors and turns the newest into -350")
{
    const std::size_t depth = scpi::ErrorQueue::Depth;
    // With at least 16 places the shortest run below has 15 errors, so queue[1] exists in every
    // run.
    REQUIRE(depth >= 16);
    // One short of full, exactly full, one over and well over. For a depth of 16 that is 15, 16,
    // 17 and 21 errors.
    for (const std::size_t errors : {depth - 1, depth, depth + 1, depth + 5}) {
        CAPTURE(errors);
        Bench bench;
        bench.Session.Execute("FOO"); // the first, which must stay
        // Starts at 1 because FOO is already the first error. Each value is too large for DIG:DATA
        // and gives one -222.
        for (std::size_t i = 1; i < errors; ++i)
            bench.Session.Execute("DIG:DATA " + std::to_string(70000 + i));
        const std::vector<std::string> queue = DrainErrors(bench.Session);
        REQUIRE(queue.size() == std::min(errors, depth));
        CHECK(queue.front() == "-113,\"Undefined header\"");
        CHECK(queue[1] == "-222,\"Data out of range\"");
        // Exactly depth errors still fit, so the last stays -222. One more does not lengthen the
        // queue: with a depth of 16, the 17th error turns the 16th entry into -350.
        CHECK(queue.back() == (errors > depth ? "-350,\"Queue overflow\"" : "-222,\"Data out of range\""));
    }
}

// The expected values are whole registers, not single bits, so a case also fails when an extra bit
// is set. SYST:VERS? expects 0, which shows that a new session starts with no bit set.
TEST_CASE("each class of error sets its bit of the standard event status register")
{
    struct Case {
        std::string Message;
        unsigned Esr;
    };
    for (const Case &c : std::vector<Case>{
             {"FOO", 32},                 // command error
             {"DIG:DATA 70000", 16},      // execution error
             {"*TST?", 8},                // a faulty line: a positive, device-specific error
             {"INIT;INIT", 16},           // -213
             {"SYST:VERS?", 0},
         }) {
        CAPTURE(c.Message);
        // A new bench for each case, since event bits add up until they are read.
        Bench bench;
        // Set for every case, but it only matters to *TST?.
        bench.Device.Faults = {{3, "w0_3 stuck low"}};
        bench.Session.Execute(c.Message);
        CHECK(bench.Session.Execute("*ESR?") == std::to_string(c.Esr) + '\n');
        CHECK(bench.Session.Execute("*ESR?") == "0\n"); // read and cleared
    }
    Bench bench;
    // The overrun is reported by a direct call, not by a message, and still reaches both the queue
    // and the register.
    bench.Session.InputOverrun();
    CHECK(bench.Session.Execute("*ESR?") == "8\n");
    CHECK(DrainErrors(bench.Session) == std::vector<std::string>{"-363,\"Input buffer overrun\""});
    // A device that fails during a query counts as an execution error, 16, and not as the
    // device-specific 8. The *ESR? above has cleared the 8, so it cannot mix in.
    bench.Device.Failure = {scpi::DeviceState::Failed, "Error 5 reading."};
    bench.Session.Execute("DIG:DATA?");
    CHECK(bench.Session.Execute("*ESR?") == "16\n");
}

// The rows share one session and depend on their order: CheckRow reads the error queue empty after
// its message, but leaves the event register and the enables as they are for the next row.
TEST_CASE("the status byte sums up the queue, the event registers and the reply waiting")
{
    Bench bench;
    CheckRow(bench.Session, {"*STB?", "0", {}});
    // 191 is 255 without 64.
    CheckRow(bench.Session, {"*ESE 255;*ESE?;*SRE 255;*SRE?", "255;191", {}}); // bit 6 cannot be enabled
    // The refused value leaves *ESE at 255, so the execution error's own bit (16) shows in the
    // next row as 32 + 64 = 96.
    CheckRow(bench.Session, {"*ESE 256", "", {"-222,\"Data out of range\""}});
    // -222 is read out above, but its bit stays in the register until *ESR?.
    CheckRow(bench.Session, {"*STB?", "96", {}});
    // *ESR? clears the event, so the summary 32 is gone by the time *STB? runs: 16 + 64 = 80.
    CheckRow(bench.Session, {"*ESR?;*STB?", "16;80", {}}); // 16: the reply before it waits, and is enabled
    CheckRow(bench.Session, {"*STB?", "0", {}});
    bench.Session.Execute("FOO");
    // Error available (4), event summary (32), service request (64).
    CheckRow(bench.Session, {"*STB?;*STB?", "100;116", {"-113,\"Undefined header\""}}); // 16: the first reply waits
    // FOO's bit is still in the event register, but with *ESE 0 it is no longer summed up, and the
    // queue was drained after the last row.
    CheckRow(bench.Session, {"*SRE 4;*ESE 0;*STB?", "0", {}});
    // Only the queue's bit counts now: 4 + 64 = 68.
    bench.Session.Execute("FOO");
    CheckRow(bench.Session, {"*STB?", "68", {"-113,\"Undefined header\""}});
    // *SRE is still 4, so a waiting reply shows as 16 without requesting service.
    CheckRow(bench.Session, {"*IDN?;*STB?", "OstrelTest,KavroUSB,0,1.0.0;16", {}});
}

TEST_CASE("*CLS empties the queue and the event registers and keeps the enables")
{
    Bench bench;
    bench.Session.Execute("*ESE 36;*SRE 32;STAT:OPER:ENAB 16;:STAT:QUES:ENAB 512;FOO");
    // One point, so a single tick starts and ends the acquisition and leaves its event in
    // OPERation for *CLS to clear.
    bench.Session.Execute("ACQ:POIN 1;:INIT");
    bench.Device.Tick();
    // The final 16 is no leftover: it stands for the four replies already waiting in this message.
    CheckRow(bench.Session, {"*CLS;SYST:ERR:COUN?;*ESR?;:STAT:OPER?;QUES?;*STB?", "0;0;0;0;16", {}});
    CheckRow(bench.Session, {"*ESE?;*SRE?;STAT:OPER:ENAB?;:STAT:QUES:ENAB?", "36;32;16;512", {}});
}

TEST_CASE("STATus:PRESet clears the OPERation and QUEStionable enables only")
{
    Bench bench;
    // 65535 is accepted, but bit 15 is dropped, so both enables read back as 32767. The first
    // value refused is 65536, as the last row shows.
    CheckRow(bench.Session,
             {"*ESE 36;STAT:OPER:ENAB 32767;:STAT:QUES:ENAB 65535;:STAT:OPER:ENAB?;:STAT:QUES:ENAB?", "32767;32767", {}});
    CheckRow(bench.Session, {"STAT:PRES;OPER:ENAB?;:STAT:QUES:ENAB?;*ESE?", "0;0;36", {}});
    CheckRow(bench.Session, {"STAT:OPER:ENAB 65536", "", {"-222,\"Data out of range\""}});
}

TEST_CASE("OPERation shows a running acquisition; its event stays until read, enabled it reaches the status byte")
{
    Bench bench;
    // 144 is OPERation's summary (128) plus the waiting reply (16). *SRE is 0, so 64 is missing.
    CheckRow(bench.Session, {"STAT:OPER:ENAB 16;:ACQ:POIN 2;:INIT;:STAT:OPER:COND?;*STB?", "16;144", {}});
    bench.Device.Tick(2);
    // The condition falls with the last point, but the event holds 128 up until STAT:OPER? reads
    // it. The second read gives 0 and *STB? is left with 16.
    CheckRow(bench.Session, {"STAT:OPER:COND?;*STB?;:STAT:OPER?;:STAT:OPER?;*STB?", "0;144;16;0;16", {}});

    // A connection sees an acquisition that another started and that ended
    // between two of its messages.
    scpi::Session other(bench.Instrument, "127.0.0.1:40001");
    // The first session sends nothing while this acquisition runs, so its condition never reads
    // 16, yet its event does.
    other.Execute("ACQ:POIN 1;:INIT");
    bench.Device.Tick();
    CheckRow(bench.Session, {"STAT:OPER:COND?;EVEN?", "0;16", {}});
}

TEST_CASE("QUEStionable shows an acquisition stopped by a device error; its starter gets the error")
{
    Bench bench;
    scpi::Session other(bench.Instrument, "127.0.0.1:40001");
    bench.Session.Execute("ACQ:POIN 5;:INIT");
    // Two of the five points are taken before the failure, and ACQ:COUN? still reports them
    // afterwards.
    bench.Device.Tick(2);
    CheckRow(bench.Session, {"STAT:QUES:COND?", "0", {}});
    bench.Device.Failure = {scpi::DeviceState::Failed, "Error 5 reading."};
    bench.Device.Tick();
    CheckRow(bench.Session, {"STAT:QUES:COND?;:STAT:QUES?;:STAT:QUES?;:ACQ:COUN?", "512;512;0;2",
                             {"-240,\"Hardware error;Error 5 reading.\""}});
    // Each session has its own event: the first has already read its 512, and this one still finds
    // it. The error itself is not queued here.
    CheckRow(other, {"STAT:QUES:COND?;:STAT:QUES?", "512;512", {}});
    bench.Device.Failure = {};
    // A new acquisition clears the condition. The event was read above, so enabling it now adds no
    // 128.
    CheckRow(bench.Session, {"STAT:QUES:ENAB 512;:INIT;:STAT:QUES:COND?;*STB?", "0;16", {}});
}

TEST_CASE("*OPC sets the operation-complete bit once the acquisition has ended")
{
    Bench bench;
    // With nothing running the bit is set at once, in time for the *ESR? of the same message.
    CheckRow(bench.Session, {"*OPC;*ESR?", "1", {}});
    CheckRow(bench.Session, {"ACQ:POIN 2;:INIT;*OPC;*ESR?", "0", {}});
    bench.Device.Tick();
    CheckRow(bench.Session, {"*ESR?", "0", {}});
    bench.Device.Tick();
    CheckRow(bench.Session, {"*ESR?;*ESR?", "1;0", {}});
    // *CLS forgets a pending *OPC.
    CheckRow(bench.Session, {"INIT;*OPC;*CLS", "", {}});
    // Two points are still set, so these ticks end the acquisition that the forgotten *OPC waited
    // for.
    bench.Device.Tick(2);
    CheckRow(bench.Session, {"*ESR?", "0", {}});
}

TEST_CASE("*OPC? answers when the acquisition is done; the rest of its message and the messages after it wait")
{
    Bench bench;
    CheckRow(bench.Session, {"*OPC?", "1", {}}); // nothing running
    // DIG:DATA? has its answer already, but a message's replies go out together, so nothing is
    // returned until *OPC? is done.
    CHECK(bench.Session.Execute("ACQ:POIN 3;:INIT;:DIG:DATA? (@1);*OPC?;:ACQ:COUN?").empty());
    CHECK(bench.Session.Waiting());
    CHECK(bench.Session.Execute("*IDN?").empty()); // kept for later
    bench.Device.Tick(2);
    CHECK(bench.Session.Continue().empty());
    CHECK(bench.Session.Waiting());
    bench.Device.Tick();
    // One Continue ends the held message and then runs the kept one: 255 from DIG:DATA?, 1 from
    // *OPC?, 3 points, and *IDN? on its own line.
    CHECK(bench.Session.Continue() == "255;1;3\nOstrelTest,KavroUSB,0,1.0.0\n");
    CHECK_FALSE(bench.Session.Waiting());
    CHECK(bench.Session.Continue().empty());
    CHECK(DrainErrors(bench.Session).empty());
}

TEST_CASE("*OPC? and *WAI end their wait when another connection aborts")
{
    for (const char *wait : {"*OPC?", "*WAI"}) {
        CAPTURE(wait);
        Bench bench;
        scpi::Session other(bench.Instrument, "127.0.0.1:40001");
        CHECK(bench.Session.Execute(std::string("INIT;") + wait + ";ACQ:COUN?").empty());
        bench.Device.Tick(4);
        CHECK(other.Execute("ABOR").empty());
        // *OPC? adds its own 1 to the reply and *WAI adds nothing. Both then go on to the count of
        // the four samples taken before the abort.
        CHECK(bench.Session.Continue() == (std::string(wait) == "*OPC?" ? "1;4\n" : "4\n"));
    }
}

TEST_CASE("*RST keeps the error queue, the enables and *SRE")
{
    Bench bench;
    bench.Session.Execute("*ESE 4;*SRE 8;STAT:OPER:ENAB 16;FOO");
    // The -113 is read after *RST has run, which shows that it stayed queued.
    CheckRow(bench.Session, {"*RST;*ESE?;*SRE?;STAT:OPER:ENAB?", "4;8;16", {"-113,\"Undefined header\""}});
}

TEST_CASE("the status byte read between messages shows what the acquisition did meanwhile")
{
    struct Case {
        std::string Name;
        std::string Setup;
        bool Fails; // the acquisition ends with a device error
        unsigned Before, After;
    };
    for (const Case &c : std::vector<Case>{
             // *OPC completes: the event summary (32) requests service (64).
             {"*OPC with *ESE and *SRE", "*ESE 1;*SRE 32;ACQ:POIN 2;:INIT;*OPC", false, 0, 96},
             {"*OPC without *SRE", "*ESE 1;ACQ:POIN 2;:INIT;*OPC", false, 0, 32},
             {"the starter's device error", "*SRE 4;ACQ:POIN 2;:INIT", true, 0, 68},
             {"QUEStionable enabled", "STAT:QUES:ENAB 512;*SRE 8;:ACQ:POIN 2;:INIT", true, 0, 76},
             {"OPERation's event, seen at the start", "STAT:OPER:ENAB 16;*SRE 128;:ACQ:POIN 2;:INIT", false, 192, 192},
         }) {
        CAPTURE(c.Name);
        Bench bench;
        // No setup gives a reply, so 16 is in none of the expected values.
        CHECK(bench.Session.Execute(c.Setup).empty());
        CHECK(bench.Session.StatusByte() == c.Before);
        // Set after the setup, so that the acquisition starts well and fails at its first sample.
        if (c.Fails)
            bench.Device.Failure = {scpi::DeviceState::Failed, "Error 5 reading."};
        bench.Device.Tick(2);
        // No message runs in between: reading the byte must itself take in what the acquisition
        // did. A device error with QUEStionable enabled gives 4 + 8 + 64 = 76.
        CHECK(bench.Session.StatusByte() == c.After);
        CHECK(bench.Session.StatusByte() == c.After); // reading it clears nothing
    }
}

TEST_CASE("device clear drops the waiting message, its replies and the messages kept; the registers, queue and settings stay")
{
    Bench bench;
    // 48 enables both the event summary (32) and the waiting reply (16). The lock is taken to see
    // that the clear does not release it.
    bench.Session.Execute("*ESE 36;*SRE 48;FORM:DIG HEX;:SYST:LOCK:REQ?");
    bench.Session.Execute("FOO");
    CHECK(bench.Session.Execute("ACQ:POIN 3;:INIT;:DIG:DATA? (@1);*OPC?;:SYST:VERS?").empty());
    CHECK(bench.Session.Execute("DIG:DATA 5;*IDN?").empty()); // kept for later
    REQUIRE(bench.Session.Waiting());
    CHECK(bench.Session.StatusByte() == (4 | 16 | 32 | 64)); // -113 queued, a reply waits, the event summary
    bench.Session.Clear();
    CHECK_FALSE(bench.Session.Waiting());
    CHECK(bench.Session.StatusByte() == (4 | 32 | 64)); // no reply waits now; -113 is still queued
    // The clear does not stop the acquisition: all three points are still taken, but no *OPC? is
    // left to answer.
    bench.Device.Tick(3);
    CHECK(bench.Session.Continue().empty());
    CHECK(bench.Device.Written.empty()); // the kept message never ran
    CheckRow(bench.Session, {"*ESE?;*SRE?;:FORM:DIG?;:ACQ:POIN?;COUN?;:SYST:LOCK:OWN?;*ESR?",
                             "36;48;HEX;3;3;\"127.0.0.1:40000\";32", {"-113,\"Undefined header\""}});
    // The session goes on as before.
    CheckRow(bench.Session, {"DIG:DATA 5;:SOUR:DIG:DATA?", "#H0005,#H0005", {}});

    // Clear on an idle session changes nothing; a pending *OPC is forgotten,
    // and the acquisition goes on.
    bench.Session.Clear();
    CheckRow(bench.Session, {"INIT;*OPC;*ESR?", "0", {}});
    bench.Session.Clear();
    CheckRow(bench.Session, {"STAT:OPER:COND?", "16", {}});
    bench.Device.Tick(3);
    // The acquisition has ended, and without its *OPC the event register stays 0.
    CheckRow(bench.Session, {"*ESR?;:STAT:OPER:COND?", "0;0", {}});
}
