// detect, read and write: the window's three port operations from a terminal,
// each a command of its own.
#pragma once

#include "Command.h"

namespace cli {

// detect: prints the device index in decimal.
Command AddDetect(CLI::App &program);

// read: prints the two port words, "00FF 1234".
Command AddRead(CLI::App &program);

// write VALUE: writes the low 16 bits of a hexadecimal VALUE to both words.
Command AddWrite(CLI::App &program);

} // namespace cli
