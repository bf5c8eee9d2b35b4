// serve: the device as a SCPI instrument on the network. It links and detects
// once, then answers SCPI-1999 messages on a raw TCP socket (one message a
// line, port 5025 by default, loopback only unless told otherwise) from
// several connections at once, and samples the inputs every millisecond on
// its own timer when a connection starts an acquisition. The language itself
// is the SCPI layer's (scpi/); this file owns the listener, the connections,
// the device calls and the acquisition.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace cli {

struct ServeSettings {
    std::string Listen = "127.0.0.1:5025";
    unsigned MaxClients = 4;
};

// Declares the command and its options on the program's command line.
CLI::App *AddServeCommand(CLI::App &app, ServeSettings &settings);

// Serves until Ctrl-C or SIGTERM; gives the exit status: 0 after a stop, 1
// when the device or the address cannot be had, 2 for an address that is none.
int Serve(const ServeSettings &settings, const std::string &version);

} // namespace cli
