// The parameters of a command as the command tables read them: how many there
// are, integers within a range, numeric settings with their MINimum, MAXimum
// and DEFault and the query forms that ask for those, times with their units,
// a choice of character data, channel lists "(@1,2)", and the lines of a word
// by bit or by name. Each fails with the
// error a wrong parameter is due.
#pragma once

#include "Parser.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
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

// A numeric setting's limits and its value after *RST: what MINimum, MAXimum
// and DEFault name in place of a number, in the setting's own unit.
struct NumericRange {
    std::uint64_t Least = 0;
    std::uint64_t Most = 0;
    std::uint64_t Default = 0;
};

// A numeric setting's parameter: MINimum, MAXimum or DEFault (-141 for
// another word), else a number from the range's least to its most as
// Integer() reads it.
std::uint64_t IntegerSetting(const Param &param, const NumericRange &range);

// A time setting's parameter in whole microseconds: MINimum, MAXimum or
// DEFault, else seconds, or a number with the unit S, MS, US or NS (-131 for
// another), rounded to the nearest microsecond (half away from zero) and then
// held to the range (-222 outside it); #H, #B and #Q give whole seconds;
// -104 for string or expression data.
std::uint64_t MicrosecondsSetting(const Param &param, const NumericRange &range);

// What a numeric setting's query asks for: with no parameter, nothing (the
// setting's value); with MINimum, MAXimum or DEFault, that limit. -108 for
// more than one parameter, -104 for a number, -141 for another word.
std::optional<std::uint64_t> QueriedLimit(const Params &params, const NumericRange &range);

// A time in microseconds as a reply gives seconds: NR3 with seven significant
// digits, exact for every whole microsecond up to 9.999999 s: 250 is
// "2.500000E-04", 0 is "0.000000E+00".
std::string SecondsReply(std::uint64_t microseconds);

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

// One line of a word: bit 0 to 15 of word 0 or 1.
struct LineAddress {
    int Word = 0;
    int Bit = 0;
};

// The level a command gives a line: 0 or OFF is low, 1 or ON high, a number
// rounded first; -224 for any other value, -138 for a unit, -104 for a
// string or a channel list.
bool LineLevel(const Param &param);

// A line by its name, W0_3 for word 0's bit 3 (the self-test's and the
// traces' names, in either case): -222 for a word beyond 1 or a bit beyond
// 15 (W2_0, W0_16), -224 for a word that is no line's name, -104 for another
// kind of data.
LineAddress LineByName(const Param &param);

// The lines that the parameters from `first` on name, in the order named:
// a bit and the words to take it from, "3" or "3,(@2)" or "3,(@1,2)" (both
// words by default), or one name after another, "W0_3,W1_4". -109 when none
// is named, -222 for a bit beyond 15, -108 for more after a bit's channel
// list, -104 for a number among names.
std::vector<LineAddress> Lines(const Params &params, std::size_t first);

} // namespace scpi
