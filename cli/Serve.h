// serve: the device as a SCPI instrument on the network. It links and detects
// once, then answers SCPI-1999 messages on a raw TCP socket (one message a
// line, port 5025 by default, loopback only unless told otherwise) from
// several connections at once, and samples the inputs every millisecond on
// its own timer when a connection starts an acquisition. The language itself
// is the SCPI layer's (scpi/); this file owns the listener, the connections,
// the device calls and the acquisition.
#pragma once

#include "Command.h"

namespace cli {

// serve [--listen HOST:PORT] [--max-clients N]: serves until Ctrl-C or
// SIGTERM, exit status 0; 1 when the device or the address cannot be had.
Command AddServe(CLI::App &program);

} // namespace cli
