// What the SCPI tests stand on: a fake device, an instrument over it and a
// connection whose messages are checked row by row, reply and error queue.
#pragma once

#include "FakeDevice.h"
#include "Instrument.h"
#include "Session.h"

#include <string>
#include <vector>

namespace testing {

// One message and what it gives: the reply line without its LF ("" for
// none), then every entry of the error queue, oldest first.
struct Row {
    std::string Message;
    std::string Reply;
    std::vector<std::string> Errors;
};

// The errors the session's queue holds, taken out with SYSTem:ERRor?.
std::vector<std::string> DrainErrors(scpi::Session &session);

// The entries in one line, " | " between them, as a failed check shows them.
std::string Joined(const std::vector<std::string> &entries);

// Pairs of words as the simulator's log writes them, ", " between pairs:
// "1234 1234, 0000 0007", for a check that shows what it found.
std::string WordsText(const std::vector<scpi::PortWords> &pairs);

// Runs the row's message and checks its reply and the queue after it.
void CheckRow(scpi::Session &session, const Row &row);

// A fake device, an instrument over it and one connection.
struct Bench {
    FakeDevice Device;
    scpi::Instrument Instrument{Device, {"KavroUSB", "1.0.0"}};
    scpi::Session Session{Instrument, "127.0.0.1:40000"};
};

// Each row on a bench of its own, set up by the messages given first.
void CheckRows(const std::vector<Row> &rows, const std::vector<std::string> &setup = {});

} // namespace testing
