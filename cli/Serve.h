// serve: the device as a SCPI instrument on the network. It links and detects
// once, then runs the instrument server (server/) on a raw TCP socket (one
// message a line, port 5025 by default, loopback only unless told otherwise)
// for several connections at once. This file owns the command's options and
// starts the server; the language itself is the SCPI layer's (scpi/).
#pragma once

#include "Command.h"

namespace cli {

// serve [--listen HOST:PORT] [--max-clients N]: serves until Ctrl-C or
// SIGTERM, exit status 0; 1 when the device or the address cannot be had.
Command AddServe(CLI::App &program);

} // namespace cli
