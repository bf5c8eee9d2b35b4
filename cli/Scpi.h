// scpi: SCPI messages to an instrument on a raw TCP socket, from a terminal
// or a script: serve's, or any other that speaks SCPI. All the messages go on
// one connection, each reply is printed on a line of its own, and the
// instrument's error queue is read at the end, on that same connection, so a
// script learns what went wrong. It reaches no device library.
#pragma once

#include "Command.h"

namespace cli {

// scpi [--address HOST[:PORT]] [--timeout SECONDS] MESSAGE...: exit status 0
// when the instrument reported no error, 1 when it did (the errors on
// standard error) or when it could not be reached or did not answer in time
// (one sentence), 2 for a usage error (nothing sent).
Command AddScpi(CLI::App &program);

} // namespace cli
