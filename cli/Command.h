// What every command of ostreltest-cli shares: how a command joins the command
// line, the exit statuses and the messages that go with them, and the device
// link as a command uses it (link, detect, work, unlink).
//
// A command lives in a file of its own, which declares its options, checks
// them and runs it. Its Add function adds the command to the program's command
// line and returns it; main() parses the command line and runs the one given.
#pragma once

#include "Clock.h"
#include "DeviceLink.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace CLI {
class App;
class Validator;
} // namespace CLI

namespace cli {

// Exit statuses: 0 done, 1 failed (the sentence on standard error), 2 usage
// error (nothing has reached the device), 3 selftest found a faulty line.
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;
constexpr int ExitFaulty = 3;

constexpr const char *ProgramName = "ostreltest-cli";

// "ostreltest-cli 1.0.0", as --version prints it and the traces record it.
std::string ProgramVersion();

struct Command {
    CLI::App *Parsed;         // the command on the command line: true when it was given
    std::function<int()> Run; // checks the parsed options, runs, gives the exit status
};

// Prints the sentence on standard error; gives ExitFailure.
int Fail(const std::string &sentence);

// Prints the message and the hint to --help on standard error; gives ExitUsage.
int UsageError(const std::string &message);

// One line on standard output, written out at once; 0, or ExitFailure when it
// cannot be written.
int PrintLine(const std::string &line);

// The line with which a command that keeps to a schedule says, on standard
// error at the end of a run that succeeded, how much of it could not keep
// to it: "COMMAND: SOME of ALL WHAT", such as "play: 3 of 1000 steps written
// late" or "watch: 5 of 10 intervals passed over"; nothing when SOME is 0.
std::optional<std::string> TallyLine(const std::string &command, std::uint64_t some, std::uint64_t all,
                                     const std::string &what);

// The word to write for a hexadecimal VALUE as typed; nothing, after the
// usage error is printed, when it is not one.
std::optional<std::uint16_t> WordArgument(const std::string &text);

// A whole number in decimal digits from min to max. The number conversion alone
// would take "-1" as the largest unsigned number, and one too large as none.
CLI::Validator WholeNumber(std::uint64_t min, std::uint64_t max);

// A finite number of seconds above `lowest` (or from it, when `fromLowest`)
// and at most `highest`; `range` says so in the message, as "from 0.001 to 86400".
CLI::Validator Seconds(double lowest, bool fromLowest, double highest, const std::string &range);

// Unlinks when the command is done, however it ends.
struct Unlink {
    ~Unlink();
};

// Links and detects: nothing when the device is ready, else the sentence of
// what failed. A link that finds an entry point missing releases the library.
std::optional<std::string> LinkAndDetect();

// Runs a call into the device library, a fault of the library inside it
// ending it as a failed call does: the core's.
using core::Attempt;

// The clock of watch's and play's time stamps, and the microseconds from a
// start on it to now: the core's.
using core::Clock;
using core::MicrosecondsSince;

} // namespace cli
