// detect, read and write: the window's three port operations from a terminal,
// each a command of its own.
#pragma once

#include "Command.h"

namespace cli {

// detect: prints the device index in decimal.
Command AddDetect(CLI::App &program);

// read [--line LIST]...: prints the two port words, "00FF 1234", or the level
// of each line named, "1 0".
Command AddRead(CLI::App &program);

// write [VALUE] [--word WORD VALUE]... [--set LIST]... [--clear LIST]...:
// writes both words in one call, from 0000 in each: the low 16 bits of a
// hexadecimal VALUE to both, each --word's to its word, then the lines set
// and cleared.
Command AddWrite(CLI::App &program);

} // namespace cli
