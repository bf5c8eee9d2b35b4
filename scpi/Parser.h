// Reads a program message (one line, without its terminator) unit by unit,
// after IEEE 488.2: headers, compound or common, and their parameters, each
// classified as decimal or non-decimal numeric, character, string or
// expression data. What breaks the syntax is a command error (-1xx), thrown as
// a Failure; the caller discards the rest of the message then.
#pragma once

#include "ErrorQueue.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scpi {

// One program mnemonic of a header, in upper case, with its numeric suffix
// (SYST, OPER, DIG2 -> DIG and 2) apart.
struct Mnemonic {
    std::string Name;
    bool HasSuffix = false;
    std::uint32_t Suffix = 0; // saturates at the largest value
};

struct Header {
    bool Common = false; // *IDN?: Nodes holds one mnemonic, IDN
    bool Rooted = false; // began with ':', back to the root
    std::vector<Mnemonic> Nodes;
    bool Query = false;
};

// A decimal number exactly as written: (-1 if Negative) x Digits x 10^Exponent,
// Digits without leading or trailing zeros (empty for zero).
struct DecimalNumber {
    bool Negative = false;
    std::string Digits;
    std::int64_t Exponent = 0;
};

enum class ParamKind { Decimal, NonDecimal, Character, String, Expression };

struct Param {
    ParamKind Kind = ParamKind::Decimal;
    // Character: the word in upper case; String: the text without its quotes;
    // Expression: what stands between the parentheses; Decimal: its suffix
    // (the unit) in upper case, empty without one. Empty for non-decimal numbers.
    std::string Text;
    DecimalNumber Number;     // Decimal
    bool Suffix = false;      // Decimal: a well-formed suffix (a unit) followed it
    std::uint64_t Value = 0;  // NonDecimal (#H, #B, #Q)
    bool Overflow = false;    // NonDecimal: more than 64 bits
};

struct Unit {
    Header Head;
    std::vector<Param> Params;
};

class MessageReader {
public:
    MessageReader() = default;
    explicit MessageReader(std::string_view message) { Reset(message); }

    // Starts on another message; the memory of the one before is used again.
    void Reset(std::string_view message);

    // Reads the next program message unit into `unit`, which it clears first
    // (keeping its memory, so that a session reading message after message
    // allocates nothing for the common ones): false at the end of the message.
    // Throws Failure on a command error; the message is over then.
    bool Next(Unit &unit);

private:
    bool AtEnd() const { return Pos >= Text.size(); }
    bool ReadUnit(Unit &unit);
    char Peek(std::size_t ahead = 0) const { return Pos + ahead < Text.size() ? Text[Pos + ahead] : '\0'; }
    void SkipSpace();
    void ReadHeader(Header &header);
    void ReadMnemonic(Mnemonic &mnemonic);
    Param ReadParam();
    Param ReadString();
    Param ReadExpression();
    Param ReadNonDecimal();
    Param ReadDecimal();
    Param ReadCharacter();
    [[noreturn]] void Unexpected() const;

    std::string Text;
    std::size_t Pos = 0;
};

// The numeric parameter's value rounded to an integer, as IEEE 488.2 has a
// device do for a setting that takes integers: to the nearest, a half away
// from zero (10.5 is 11, -0.4 is 0). False when the rounded value is negative
// or larger than `most`: the range is that of the rounded value. Decimal and
// non-decimal parameters only.
bool ToInteger(const Param &param, std::uint64_t most, std::uint64_t &value);

// Whether `word` (upper case) names `form`, whose upper-case letters are the
// short form and the whole the long form: "SYST" and "SYSTEM" name "SYSTem",
// "SYSTE" does not.
bool Names(std::string_view word, std::string_view form);

} // namespace scpi
