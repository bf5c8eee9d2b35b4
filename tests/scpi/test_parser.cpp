// The parser: headers in their short and long forms, optional nodes, the path
// that ';' keeps, common commands anywhere, several queries in one message,
// numbers, channel lists, and the command errors of each kind of bad input.
#include "Rows.h"

#include <doctest/doctest.h>

#include <string>

using namespace testing;

namespace {

// Expected replies are compared as text, so this holds the whole answer to *IDN?, commas included;
// the ';' between answers is added where a row has more than one query.
const std::string Idn = "OstrelTest,KavroUSB,0,1.0.0";
// Word 0 comes first: 0x00FF is 255 and 0x1234 is 4660. Rows that read the inputs depend on these
// values, and so does the 32-bit reading further down.
const std::string Words = "255,4660"; // the fake's inputs, 00FF and 1234
// Errors are written as the queue gives them, number, comma and quoted text. Where an error
// carries a detail, it follows a ';' inside the quotes, so such rows spell out their own string.
const std::string Undefined = "-113,\"Undefined header\"";
const std::string Syntax = "-102,\"Syntax error\"";

} // namespace

// An abbreviation between the two forms is refused: SYSTE is neither SYST nor SYSTEM. Known nodes
// in the wrong place are undefined too, such as DIG under SYST, or WORD below LWOR.
TEST_CASE("headers are matched in their exact short or long form, in any case")
{
    CheckRows({
        {"*IDN?", Idn, {}},
        {"*idn?", Idn, {}},
        {"SYST:VERS?", "1999.0", {}},
        {"system:version?", "1999.0", {}},
        {"SyStEm:VeRsIoN?", "1999.0", {}},
        {"SYSTE:VERS?", "", {Undefined}},
        {"SYS:VERS?", "", {Undefined}},
        {"SYSTEMS:VERS?", "", {Undefined}},
        {"SYST:VERSI?", "", {Undefined}},
        {"*IDNX?", "", {Undefined}},
        {"*FOO", "", {Undefined}},
        {"INIT?", "", {Undefined}},          // a command without a query form
        {"SYST:ERR", "", {Undefined}},       // a query without a command form
        {"*IDN", "", {Undefined}},
        {"SYST:DIG:DATA?", "", {Undefined}},
        {"DIG:DATA:LWOR:WORD?", "", {Undefined}},
    });
}

// A node can be left out at the front (SENSe), at the end (WORD, NEXT, IMMediate, EVENt) or both
// at once. Which front node is meant depends on the form: DIG:DATA? reads the inputs under SENSe,
// while DIG:DATA with a value writes under SOURce, which is why the same write spelled with SENS
// is undefined.
TEST_CASE("optional nodes may be given or left out")
{
    // In the INIT:IMM row the leading ':' is needed before ABOR, because INIT:IMM leaves the path
    // at INIT. The count is 0 since nothing ticks the device between start and abort.
    CheckRows({
        {"DIG:DATA?", Words, {}},
        {"DIG:DATA:WORD?", Words, {}},
        {"SENS:DIG:DATA?", Words, {}},
        {"SENSE:DIGITAL:DATA:WORD?", Words, {}},
        {":DIG:DATA?", Words, {}},
        {"SYST:ERR:NEXT?", "0,\"No error\"", {}},
        {"FORM?", "ASC,0", {}},
        {"FORM:DATA?", "ASC,0", {}},
        {"INIT:IMM;:ABOR;:ACQ:COUN?", "0", {}},
        {"STAT:OPER?", "0", {}},
        {"STAT:OPER:EVEN?", "0", {}},
        {"SENS:DIG:DATA 5", "", {Undefined}}, // a write goes to SOURce
    });
}

// The path kept is the header without its last node. After FORM:DIG it is FORM, so BORD means
// FORM:BORD; after SYST:VERS? it is SYST, so DIG:DATA? is looked up as SYST:DIG:DATA? and fails.
TEST_CASE("';' keeps the path, a leading ':' goes back to the root, common commands leave it alone")
{
    // LWOR? joins both words with word 1 as the high half: 4660 * 65536 + 255 = 305398015. It is
    // found after DIG:DATA:WORD?, whose path is DIG:DATA, but not after DIG:DATA?, whose path is
    // only DIG.
    CheckRows({
        {"FORM:DIG HEX;BORD SWAP;DIG?;BORD?", "HEX;SWAP", {}},
        {"SYST:VERS?;ERR:COUN?", "1999.0;0", {}},
        {"SYST:VERS?;:DIG:DATA?", "1999.0;" + Words, {}},
        {"SYST:VERS?;*IDN?;ERR:COUN?", "1999.0;" + Idn + ";0", {}},
        {"DIG:DATA:WORD?;LWOR?", Words + ";305398015", {}},
        // The path is that of the header as given: DIG, not DIG:DATA.
        {"DIG:DATA?;LWOR?", Words, {Undefined}},
        {"SYST:VERS?;DIG:DATA?", "1999.0", {Undefined}},
        // Every message starts at the root.
        {"STAT:OPER:ENAB 16;ENAB?;:STAT:QUES:ENAB?", "16;0", {}},
    });
}

// The commas inside one answer stay as they are; ';' separates the answers. A ';' at the end is
// allowed, unlike an empty unit at the start or in the middle, which is a syntax error in the
// malformed header rows below.
TEST_CASE("several queries in one message answer in one line, joined by ';'")
{
    CheckRows({
        {"*IDN?;SYST:VERS?", Idn + ";1999.0", {}},
        {"DIG:DATA? (@1);DATA? (@2);*ESR?", "255;4660;0", {}},
        {"  *IDN? ;  SYST:VERS?  ", Idn + ";1999.0", {}},
        {"*CLS;", "", {}},                   // a ';' before the end
        {"", "", {}},                        // an empty line: nothing
        {"   ", "", {}},
    });
}

TEST_CASE("a command error discards the rest of the message, an execution error only its unit")
{
    // Answers made before a command error are still sent: the second row gives the identity, then
    // stops at FOO. 70000 does not fit a 16-bit word, which is an execution error, so *IDN? after
    // it still answers. In the last row DATA is still found under DIG, so the path outlives the
    // failed unit, and each failure queues its own error.
    CheckRows({
        {"FOO;*IDN?", "", {Undefined}},
        {"*IDN?;FOO;SYST:VERS?", Idn, {Undefined}},
        {"DIG:DATA 70000;*IDN?", Idn, {"-222,\"Data out of range\""}},
        {"DIG:DATA 70000;DATA 80000", "", {"-222,\"Data out of range\"", "-222,\"Data out of range\""}},
    });
}

// Three kinds of failure are kept apart: a well-formed number too large for the setting (-222),
// digits that do not make a number (-120), and a number past the parser's own limits on exponent
// and digits (-123, -124).
TEST_CASE("numbers: <NRf>, #H, #B and #Q, and their errors")
{
    const std::string Range = "-222,\"Data out of range\"";
    const std::string Numeric = "-120,\"Numeric data error\"";
    // Writes the value and reads the output word back in the same message. The ':' is needed
    // because the path is DIG after the write, and SOUR because a bare DIG:DATA? reads the inputs,
    // where word 0 is also 255 and would match many of these rows whatever was written.
    const auto written = [](const std::string &value) { return "DIG:DATA " + value + ";:SOUR:DIG:DATA? (@1)"; };
    // The limits are tested on both sides: exponent 32000 is a number, merely out of range, while
    // 32001 is refused as an exponent, and so is a large negative one. 256 digits are too many,
    // yet 300 leading zeros are fine. An E with no digits after it is read as a unit. A
    // well-formed unit is "not allowed", a malformed one such as V$ is "invalid". #15hello is a
    // block of five bytes, not a number in some base.
    CheckRows({
        {written("255"), "255", {}},
        {written("+255"), "255", {}},
        {written("255.0"), "255", {}},
        {written("2.55E2"), "255", {}},
        {written("2.55e+2"), "255", {}},
        {written("25500E-2"), "255", {}},
        {written(".0255E4"), "255", {}},
        {written("6.5535E4"), "65535", {}},
        {written("0"), "0", {}},
        {written("-0"), "0", {}},
        {written("0.000E-5"), "0", {}},
        {written(std::string(300, '0') + "7"), "7", {}}, // leading zeros are not digits that count
        {written("#HFF"), "255", {}},
        {written("#hff"), "255", {}},
        {written("#H00000000000000000000FF"), "255", {}},
        {written("#B11111111"), "255", {}},
        {written("#Q377"), "255", {}},
        {written("#HFFFF"), "65535", {}},
        {"DIG:DATA 65536", "", {Range}},
        {"DIG:DATA -1", "", {Range}},
        {"DIG:DATA 1E20", "", {Range}},
        {"DIG:DATA 1E32000", "", {Range}},
        {"DIG:DATA #H10000", "", {Range}},
        {"DIG:DATA #HFFFFFFFFFFFFFFFFFFFF", "", {Range}},
        {"DIG:DATA #HG", "", {Numeric}},
        {"DIG:DATA #B102", "", {Numeric}},
        {"DIG:DATA #Q8", "", {Numeric}},
        {"DIG:DATA #H", "", {Numeric}},
        {"DIG:DATA 1.2.3", "", {Numeric}},
        {"DIG:DATA +", "", {Numeric}},
        {"DIG:DATA .", "", {Numeric}},
        {"DIG:DATA -.E5", "", {Numeric}},
        {"DIG:DATA 1E32001", "", {"-123,\"Exponent too large\""}},
        {"DIG:DATA 1E-99999", "", {"-123,\"Exponent too large\""}},
        {"DIG:DATA " + std::string(256, '1'), "", {"-124,\"Too many digits\""}},
        {"DIG:DATA 255 V", "", {"-138,\"Suffix not allowed\""}},
        {"DIG:DATA 255ms", "", {"-138,\"Suffix not allowed\""}},
        {"DIG:DATA 1E", "", {"-138,\"Suffix not allowed\""}},
        {"DIG:DATA 255 V$", "", {"-131,\"Invalid suffix\""}},
        {"DIG:DATA 255 V-", "", {"-131,\"Invalid suffix\""}},
        {"DIG:DATA HEX", "", {"-148,\"Character data not allowed\""}},
        {"DIG:DATA \"255\"", "", {"-104,\"Data type error\""}},
        {"DIG:DATA (@1)", "", {"-104,\"Data type error\""}},
        {"DIG:DATA #15hello", "", {"-104,\"Data type error;block data\""}},
    });
}

// The parser has to look past white space to tell an exponent from a unit: E followed by digits,
// or by a sign directly before digits, belongs to the number; otherwise it is taken as a suffix.
TEST_CASE("white space may stand around the E of an exponent, and nothing after the number is taken for one")
{
    const std::string Suffix = "-138,\"Suffix not allowed\"";
    const auto written = [](const std::string &value) { return "DIG:DATA " + value + ";:SOUR:DIG:DATA? (@1)"; };
    // The exponent must be an integer, so 2.5 after the E is a numeric error. In "2.55 E 2,5" the
    // number ends at the comma and the 5 is a second parameter: DIG:DATA expects a channel list
    // there and reports its type, while *ESE takes one parameter and reports one too many.
    CheckRows({
        {written("2.55 E 2"), "255", {}},
        {written("2.55E 2"), "255", {}},
        {written("2.55 E2"), "255", {}},
        {written("2.55 E+2"), "255", {}},
        {written("2.55 e +2"), "255", {}},
        {written("2.55\tE\t2"), "255", {}},
        {written("25500 E -2"), "255", {}},
        {written("2.55 E 2 "), "255", {}},          // white space after the exponent ends the number
        {"FORM INT, 1.6 E 1 ;FORM?", "INT,16", {}},  // a second parameter, before a ';'
        {"DIG:DATA 2.55 E+ 2", "", {"-131,\"Invalid suffix\""}}, // a sign stands at its digits
        {"DIG:DATA 2.55 E", "", {Suffix}},          // an E without digits is a unit
        {"DIG:DATA 2 EV", "", {Suffix}},
        {"DIG:DATA 2 E;*IDN?", "", {Suffix}},       // ... and does not reach past the ';'
        {"DIG:DATA 2.55 E 2 V", "", {Suffix}},      // a unit after the exponent is still one
        {"DIG:DATA 2.55 E 2.5", "", {"-120,\"Numeric data error\""}},
        {"DIG:DATA 2.55 E 2 5", "", {"-103,\"Invalid separator\""}},
        {"DIG:DATA 2.55 E 2,5", "", {"-104,\"Data type error\""}}, // a second parameter, where the channels go
        {"*ESE 2.55 E 2,5", "", {"-108,\"Parameter not allowed\""}},
        {"DIG:DATA 2.55 E 32001", "", {"-123,\"Exponent too large\""}},
    });
}

TEST_CASE("a value with a fraction is rounded to an integer, halves away from zero; the range is the rounded value's")
{
    const std::string Range = "-222,\"Data out of range\"";
    const auto written = [](const std::string &value) { return "DIG:DATA " + value + ";:SOUR:DIG:DATA? (@1)"; };
    // Digits far behind the point still decide: 10.4999999999 gives 10 and 10.50000000001 gives
    // 11. A value as small as 1E-32000 becomes 0 without an error. The same rounding serves the
    // other integer settings, so 0.5 points become the least, 1, and *ESE 255.5 becomes 256, past
    // its 255.
    CheckRows({
        {"*ESE 10.123;*ESE?", "10", {}},
        {"*ESE 10.5;*ESE?", "11", {}},
        {written("10.5"), "11", {}},                // away from zero, not to the even 10
        {written("0.5"), "1", {}},
        {written("1.5"), "2", {}},
        {written("10.4999999999"), "10", {}},
        {written("10.50000000001"), "11", {}},
        {written("255.0000000001"), "255", {}},
        {written("0.49"), "0", {}},
        {written("0.05"), "0", {}},
        {written("2.55 e -1"), "0", {}},
        {written("5E-1"), "1", {}},
        {written("1E-32000"), "0", {}},
        {written("-0.4"), "0", {}},                 // rounds to 0, which is in range
        {written("65535.4"), "65535", {}},
        {"DIG:DATA 65535.5", "", {Range}},
        {"DIG:DATA 65535.6", "", {Range}},
        {"DIG:DATA -0.5", "", {Range}},
        {"DIG:DATA -1.5", "", {Range}},
        {"*ESE 255.5", "", {Range}},
        {"ACQ:POIN 0.4", "", {Range}},              // 0, below the least of 1
        {"ACQ:POIN 0.5;POIN?", "1", {}},
        {"ACQ:POIN 999999.5;POIN?", "1000000", {}},
        {"ACQ:POIN 1000000.5", "", {Range}},
        {"FORM INT,15.5;FORM?", "INT,16", {}},
        {"STAT:OPER:ENAB 15.5;ENAB?", "16", {}},
    });
}

TEST_CASE("parameters: missing, too many, separators, character and string data")
{
    // A missing comma between values is a separator error, a comma with nothing after it a syntax
    // error. In 'it''s the doubled quote stands for a quote inside the string, so the string never
    // ends. Names are taken in either form, but the query answers with the short one: hexadecimal
    // reads back as HEX.
    CheckRows({
        {"DIG:DATA", "", {"-109,\"Missing parameter\""}},
        {"*ESE", "", {"-109,\"Missing parameter\""}},
        {"DIG:DATA 1,(@1),2", "", {"-108,\"Parameter not allowed\""}},
        {"DIG:DATA 1,2", "", {"-104,\"Data type error\""}}, // a number where the channel list goes
        {"*RST 1", "", {"-108,\"Parameter not allowed\""}},
        {"SYST:VERS? 1", "", {"-108,\"Parameter not allowed\""}},
        {"DIG:DATA 1 2", "", {"-103,\"Invalid separator\""}},
        {"FORM:DIG HEX BIN", "", {"-103,\"Invalid separator\""}},
        {"*RST *CLS", "", {"-103,\"Invalid separator\""}},
        {"FORM:DIG HEX$", "", {"-103,\"Invalid separator\""}},
        {"DIG:DATA 1,", "", {Syntax}},
        {"DIG:DATA 1,,2", "", {Syntax}},
        {"FORM:DIG OCT", "", {"-141,\"Invalid character data\""}},
        {"FORM:DIG HEXADECIMALS", "", {"-141,\"Invalid character data\""}},
        {"FORM:DIG 1", "", {"-104,\"Data type error\""}},
        {"FORM:DIG \"HEX\"", "", {"-104,\"Data type error\""}},
        {"FORM:DIG \"HEX", "", {"-151,\"Invalid string data\""}},
        {"FORM:DIG 'it''s", "", {"-151,\"Invalid string data\""}},
        {"FORM:DIG hexadecimal;DIG?", "HEX", {}},
        {"FORM INT,16;FORM?", "INT,16", {}},
        {"FORM INT,32", "", {"-224,\"Illegal parameter value;INTeger has 16 bits\""}},
        {"FORM ASC,0;FORM?", "ASC,0", {}},
    });
}

// The split is between characters that are legal but misplaced (-102), such as a second ':' or a
// leading digit, and characters that have no place there at all (-101), such as '&', control
// characters and bytes above 127.
TEST_CASE("malformed headers are syntax errors; characters out of place are invalid")
{
    const std::string Invalid = "-101,\"Invalid character\"";
    // The row with the NUL gives its length, 11, because a plain literal would end at the NUL and
    // turn into a valid SYST:VERS?. The row ending in CR matters for lines ended by CR CR LF: the
    // line assembler removes one CR and the other arrives here.
    CheckRows({
        {";", "", {Syntax}},
        {";*IDN?", "", {Syntax}},
        {"*RST;;*CLS", "", {Syntax}},
        {"SYST::VERS?", "", {Syntax}},
        {"SYST:", "", {Syntax}},
        {":", "", {Syntax}},
        {"*", "", {Syntax}},
        {"5SYST:VERS?", "", {Syntax}},
        {"DIG:DATA,5", "", {Syntax}},
        {"DIG?:DATA", "", {Syntax}},
        {"DIG:DATA??", "", {Syntax}},
        {"SYST&VERS?", "", {Invalid}},
        {"SYST:VERS?\x01", "", {Invalid}},
        {std::string("SYST:VERS?\0", 11), "", {Invalid}},
        {"SYST:VERS?\r", "", {Invalid}},
        {"DIG:DATA \xC3\xA9", "", {Invalid}},
        {"\x7F", "", {Invalid}},
        {"SYST:VERS?\t", "1999.0", {}},        // a tab is white space
    });
}

// A suffix of 1 means the same as none, on any node that takes one. Others, 0 and a number too
// long for 32 bits included, get their own error instead of "undefined". Common commands take no
// suffix, so *ESE1? is simply an unknown name.
TEST_CASE("numeric suffixes of headers: 1 or none")
{
    CheckRows({
        {"DIG1:DATA?", Words, {}},
        {"SENS1:DIG:DATA1:WORD1?", Words, {}},
        {"DIG2:DATA?", "", {"-114,\"Header suffix out of range\""}},
        {"SYST:ERR0?", "", {"-114,\"Header suffix out of range\""}},
        {"STAT:OPER99999999999:COND?", "", {"-114,\"Header suffix out of range\""}},
        {"*ESE1?", "", {Undefined}},
    });
}

// The list sets the order of the answer as well as the choice of words, and a range may run
// downwards: (@2:1) gives word 1 first, 4660,255.
TEST_CASE("channel lists name the words: (@1) word 0, (@2) word 1")
{
    // One bad channel fails the whole query: (@1:3) answers nothing, not even for channels 1 and
    // 2. (@1,2,1) is both too long and a repeat, and the length is what gets reported. Two lists
    // side by side are not merged; the second counts as an extra parameter.
    CheckRows({
        {"DIG:DATA? (@1)", "255", {}},
        {"DIG:DATA? (@2)", "4660", {}},
        {"DIG:DATA? (@1,2)", Words, {}},
        {"DIG:DATA? (@2,1)", "4660,255", {}},
        {"DIG:DATA? (@1:2)", Words, {}},
        {"DIG:DATA? (@2:1)", "4660,255", {}},
        {"DIG:DATA? ( @ 2 )", "4660", {}},
        {"DIG:DATA? (@3)", "", {"-222,\"Data out of range;no such channel\""}},
        {"DIG:DATA? (@0)", "", {"-222,\"Data out of range;no such channel\""}},
        {"DIG:DATA? (@1:3)", "", {"-222,\"Data out of range;no such channel\""}},
        {"DIG:DATA? (@99999999999)", "", {"-222,\"Data out of range;no such channel\""}},
        {"DIG:DATA? (@1,2,1)", "", {"-223,\"Too much data;two channels at most\""}},
        {"DIG:DATA? (@1,1)", "", {"-224,\"Illegal parameter value;a channel listed twice\""}},
        {"DIG:DATA? (@)", "", {"-171,\"Invalid expression\""}},
        {"DIG:DATA? (1)", "", {"-171,\"Invalid expression\""}},
        {"DIG:DATA? (@a)", "", {"-171,\"Invalid expression\""}},
        {"DIG:DATA? (@1;2)", "", {"-171,\"Invalid expression\""}},
        {"DIG:DATA? (@1", "", {"-171,\"Invalid expression\""}},
        {"DIG:DATA? HEX", "", {"-148,\"Character data not allowed\""}},
        {"DIG:DATA? 1", "", {"-104,\"Data type error\""}},
        {"DIG:DATA? (@1),(@2)", "", {"-108,\"Parameter not allowed\""}},
    });
}
