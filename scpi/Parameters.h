// The parameters of a command as the command tables read them: how many there
// are, integers within a range, a choice of character data, and channel lists
// "(@1,2)". Each fails with the error a wrong parameter is due.
#pragma once

#include "Parser.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace scpi {

using Params = std::vector<Param>;

// None given, else -108.
void NoParams(const Params &params);
// Exactly one: -109 when none is given, -108 for more.
const Param &OneParam(const Params &params);

// An integer from `least` to `most`, a value with a fraction rounded first:
// -222 when the rounded value is out of range; -148, -104 or -138 when the
// parameter is not a plain number.
std::uint64_t Integer(const Param &param, std::uint64_t least, std::uint64_t most);

// Which of the forms ("DECimal", "HEXadecimal") the character parameter
// names: -104 for another kind of data, -141 for another word.
std::size_t Choice(const Param &param, std::initializer_list<const char *> forms);

// The words a query reads, in the order it names them.
struct WordList {
    std::size_t Count = 0;
    int Words[2] = {0, 0};
};

// A channel list of the words, "(@1)", "(@2,1)", "(@1:2)": 1 is word 0, 2 word 1.
WordList Channels(const Param &param);

} // namespace scpi
