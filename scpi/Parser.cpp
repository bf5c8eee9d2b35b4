/*
 * Turns a message into units by moving one cursor, Pos, over a copy of the text. Next clears the
 * caller's unit and hands it to ReadUnit, which reads the header, then parameters picked by their
 * first character; each reader starts at Pos and leaves it just past what it took. A syntax error
 * throws out of whatever depth it occurs at, and Next then moves Pos to the end, so a further call
 * gives false. Words and units are stored in upper case, which Names relies on. ToInteger and
 * Names work on the finished results and need no reader.
 */
#include "Parser.h"

#include <utility>

namespace scpi {
namespace {

// Trailing zeros do count, since the check comes before they are stripped: a 1 followed by 255
// zeros fails with -124.
constexpr std::size_t MostMantissaDigits = 255; // leading zeros not counted
// Limits the exponent as written, in either sign. The shift for fraction digits comes later and
// may pass it: 1.5E-32000 is kept as 15 x 10^-32001.
constexpr std::int64_t MostExponent = 32000;

bool IsAlpha(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t';
}

bool IsMnemonicChar(char c)
{
    return IsAlpha(c) || IsDigit(c) || c == '_';
}

char Upper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// A character that has no place in a program message outside a string.
bool IsInvalidChar(char c)
{
    return std::string_view("!$%&[]{}|~^`<=>\\").find(c) != std::string_view::npos;
}

// A suffix as IEEE 488.2 writes units: [/]unit[[-]digit]{(.|/)unit[[-]digit]}.
bool WellFormedSuffix(std::string_view suffix)
{
    // Each turn takes one unit with its optional power. "M/S-2" reads M and steps over the '/',
    // then reads S, '-' and 2 and ends. A separator at the end leads to a turn without letters and
    // so to false, as does an empty suffix. A power has one digit: "S12" is refused at the 2.
    std::size_t i = 0;
    if (i < suffix.size() && suffix[i] == '/')
        ++i;
    while (true) {
        const std::size_t start = i;
        while (i < suffix.size() && IsAlpha(suffix[i]))
            ++i;
        if (i == start)
            return false;
        if (i < suffix.size() && suffix[i] == '-')
            ++i;
        if (i < suffix.size() && IsDigit(suffix[i]))
            ++i;
        else if (i > 0 && suffix[i - 1] == '-')
            return false;
        if (i == suffix.size())
            return true;
        if (suffix[i] != '.' && suffix[i] != '/')
            return false;
        ++i;
    }
}

int DigitValue(char c)
{
    if (IsDigit(c))
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Larger than every radix in use, so ReadNonDecimal needs just one comparison to refuse both a
    // digit too large and a character that is no digit.
    return 99;
}

} // namespace

// The text is copied, so the caller's buffer need not outlive this call, and units already read
// stay valid because they hold strings of their own.
void MessageReader::Reset(std::string_view message)
{
    Text.assign(message);
    Pos = 0;
}

void MessageReader::SkipSpace()
{
    while (!AtEnd() && IsSpace(Text[Pos]))
        ++Pos;
}

// At the end of the message Peek gives a NUL, which is not in the invalid list, so a message that
// breaks off gives -102.
void MessageReader::Unexpected() const
{
    Fail(IsInvalidChar(Peek()) ? -101 : -102);
}

// The unit is cleared before anything is read, so after a Failure it may hold the part that was
// read before the error.
bool MessageReader::Next(Unit &unit)
{
    unit.Head.Common = unit.Head.Rooted = unit.Head.Query = false;
    unit.Head.Nodes.clear();
    unit.Params.clear();
    try {
        return ReadUnit(unit);
    } catch (const Failure &) {
        Pos = Text.size(); // nothing after a command error is read
        throw;
    }
}

bool MessageReader::ReadUnit(Unit &unit)
{
    SkipSpace();
    if (AtEnd())
        return false; // a blank message, or the end after a last ';'
    if (Peek() == ';')
        Fail(-102); // a unit left out: ";;", or ';' first

    ReadHeader(unit.Head);
    // White space must part the header from its parameters; anything else but ';' or the end is an
    // error. White space with nothing after it leaves the parameter list empty.
    if (!AtEnd() && IsSpace(Peek())) {
        SkipSpace();
        while (!AtEnd() && Peek() != ';') {
            unit.Params.push_back(ReadParam());
            SkipSpace();
            if (AtEnd() || Peek() == ';')
                break;
            // Two parameters without a comma end here: in "1 2" the number stops after the 1, and
            // the 2 stands where a ',' is due.
            if (Peek() != ',')
                Fail(-103);
            ++Pos;
            SkipSpace();
            if (AtEnd() || Peek() == ';' || Peek() == ',')
                Fail(-102); // a ',' with no parameter after it
        }
    } else if (!AtEnd() && Peek() != ';') {
        Unexpected();
    }
    if (!AtEnd())
        ++Pos; // the ';'
    return true;
}

void MessageReader::ReadMnemonic(Mnemonic &mnemonic)
{
    if (!IsAlpha(Peek())) {
        if (AtEnd())
            Fail(-102);
        Unexpected();
    }
    const std::size_t start = Pos;
    while (!AtEnd() && IsMnemonicChar(Text[Pos]))
        ++Pos;
    // Walks back from the end, so just the last run of digits becomes the suffix: "A1B2" gives the
    // name A1B and suffix 2. The first character is a letter, so the name is never empty.
    std::size_t digits = Pos;
    while (digits > start && IsDigit(Text[digits - 1]))
        --digits;
    mnemonic.Name.resize(digits - start);
    for (std::size_t i = start; i < digits; ++i)
        mnemonic.Name[i - start] = Upper(Text[i]);
    mnemonic.HasSuffix = digits < Pos;
    mnemonic.Suffix = 0;
    for (std::size_t i = digits; i < Pos; ++i) {
        // Worked out in 64 bits, where ten times the largest 32-bit value still fits. Once
        // saturated, the suffix stays so, since a further digit exceeds the limit again.
        const std::uint64_t next = std::uint64_t(mnemonic.Suffix) * 10 + std::uint64_t(Text[i] - '0');
        mnemonic.Suffix = next > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(next);
    }
}

void MessageReader::ReadHeader(Header &header)
{
    // A common header is a single mnemonic: the ':' in "*IDN:X" is left unread, and ReadUnit then
    // fails with -102.
    if (Peek() == '*') {
        header.Common = true;
        ++Pos;
        ReadMnemonic(header.Nodes.emplace_back());
    } else {
        if (Peek() == ':') {
            header.Rooted = true;
            ++Pos;
        }
        ReadMnemonic(header.Nodes.emplace_back());
        while (Peek() == ':') {
            ++Pos;
            ReadMnemonic(header.Nodes.emplace_back());
        }
    }
    // The '?' must touch the last mnemonic. After a space it would be read as a parameter and give
    // -102.
    if (Peek() == '?') {
        header.Query = true;
        ++Pos;
    }
}

// Looks without consuming, so the chosen reader sees its parameter from the first character, sign,
// quote or '#' included.
Param MessageReader::ReadParam()
{
    const char c = Peek();
    if (c == '"' || c == '\'')
        return ReadString();
    if (c == '(')
        return ReadExpression();
    if (c == '#') {
        const char base = Upper(Peek(1));
        if (base == 'H' || base == 'B' || base == 'Q')
            return ReadNonDecimal();
        if (IsDigit(base))
            Fail(-104, "block data"); // no command takes a block
        Fail(-102);
    }
    if (IsDigit(c) || c == '+' || c == '-' || c == '.')
        return ReadDecimal();
    if (IsAlpha(c))
        return ReadCharacter();
    if (c == '*' || c == ':')
        Fail(-103); // a header where a ';' should have come first
    Unexpected();
}

Param MessageReader::ReadString()
{
    Param param;
    param.Kind = ParamKind::String;
    const char quote = Text[Pos++];
    while (true) {
        if (AtEnd())
            Fail(-151);
        const char c = Text[Pos++];
        // At a quote the next character decides: another quote is skipped and one is kept, so
        // 'it''s' gives it's; anything else, the end included, closes the string. Commas and
        // semicolons inside are plain text.
        if (c == quote) {
            if (Peek() != quote)
                break;
            ++Pos;
        }
        param.Text += c;
    }
    return param;
}

Param MessageReader::ReadExpression()
{
    Param param;
    param.Kind = ParamKind::Expression;
    const std::size_t start = ++Pos;
    int depth = 1;
    while (!AtEnd()) {
        const char c = Text[Pos++];
        // Inner parentheses stay in the text, and just the one that brings the depth to 0 ends it:
        // "(@(1),2)" gives "@(1),2".
        if (c == '(')
            ++depth;
        else if (c == ')' && --depth == 0) {
            param.Text = Text.substr(start, Pos - 1 - start);
            return param;
        }
    }
    Fail(-171); // no closing parenthesis
}

Param MessageReader::ReadNonDecimal()
{
    Param param;
    param.Kind = ParamKind::NonDecimal;
    const char base = Upper(Peek(1));
    const int radix = base == 'H' ? 16 : base == 'Q' ? 8 : 2;
    Pos += 2;
    const std::size_t digits = Pos;
    // Takes every mnemonic character rather than stopping at the first wrong digit, so "#B102"
    // fails with -120 at the 2 instead of leaving it to be read as something else.
    while (!AtEnd() && IsMnemonicChar(Text[Pos])) {
        const int digit = DigitValue(Text[Pos]);
        if (digit >= radix)
            Fail(-120);
        // Tested before multiplying, as the product would wrap unnoticed. An overflow is only
        // flagged here, the syntax being sound; Value is then meaningless, and ToInteger checks
        // the flag first.
        if (param.Value > (~std::uint64_t(0) - std::uint64_t(digit)) / std::uint64_t(radix))
            param.Overflow = true;
        param.Value = param.Value * std::uint64_t(radix) + std::uint64_t(digit);
        ++Pos;
    }
    if (Pos == digits)
        Fail(-120);
    return param;
}

Param MessageReader::ReadDecimal()
{
    Param param;
    param.Kind = ParamKind::Decimal;
    if (Peek() == '+' || Peek() == '-')
        param.Number.Negative = Text[Pos++] == '-';
    // Collects the digits without the point, while `fraction` counts those after it. Either side
    // may be empty, so "5." and ".5" pass, but "." fails with -120.
    std::string mantissa;
    std::int64_t fraction = 0;
    while (IsDigit(Peek()))
        mantissa += Text[Pos++];
    if (Peek() == '.') {
        ++Pos;
        while (IsDigit(Peek())) {
            mantissa += Text[Pos++];
            ++fraction;
        }
    }
    if (mantissa.empty())
        Fail(-120);
    // The exponent: E or e, white space allowed before and after it (IEEE
    // 488.2: "2.55 E 2", "2.55E +2"), then a sign, if any, at its digits. An E
    // without digits after it is no exponent but a suffix, read below ("1 E",
    // "2 EV"), and nothing after the number is taken for one.
    std::int64_t exponent = 0;
    // Looks ahead with `at` and moves Pos only once a digit proves the exponent; otherwise the E
    // is still there for the suffix.
    std::size_t at = Pos;
    while (IsSpace(Peek(at - Pos)))
        ++at;
    const bool hasE = Peek(at - Pos) == 'E' || Peek(at - Pos) == 'e';
    if (hasE) {
        ++at;
        while (IsSpace(Peek(at - Pos)))
            ++at;
    }
    const char sign = Peek(at - Pos);
    const bool signedExponent = sign == '+' || sign == '-';
    if (hasE && IsDigit(Peek(at - Pos + (signedExponent ? 1 : 0)))) {
        Pos = at;
        const bool negative = signedExponent && Text[Pos] == '-';
        if (signedExponent)
            ++Pos;
        while (IsDigit(Peek())) {
            // Stops adding once past the limit, so a long run of digits cannot overflow, yet all
            // of them are consumed before -123 is raised.
            if (exponent <= MostExponent)
                exponent = exponent * 10 + (Text[Pos] - '0');
            ++Pos;
        }
        if (exponent > MostExponent)
            Fail(-123);
        if (negative)
            exponent = -exponent;
    }
    if (IsDigit(Peek()) || Peek() == '.')
        Fail(-120); // "1.2.3", "1e5.0"

    const std::size_t significant = mantissa.find_first_not_of('0');
    std::string digits = significant == std::string::npos ? std::string() : mantissa.substr(significant);
    if (digits.size() > MostMantissaDigits)
        Fail(-124);
    // "12.50E3" arrives as digits 1250, fraction 2 and exponent 3: the exponent becomes 1, and
    // dropping the zero raises it to 2, giving 125 x 10^2. ToInteger's rounding needs the trailing
    // zeros gone.
    exponent -= fraction;
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    param.Number.Digits = std::move(digits);
    // Zero has one form, no digits and exponent 0, though "-0" keeps its sign.
    param.Number.Exponent = param.Number.Digits.empty() ? 0 : exponent;

    // A unit may follow, after white space or at once: "10 ms", "10ms".
    const std::size_t end = Pos;
    SkipSpace();
    if (IsAlpha(Peek()) || Peek() == '/') {
        const std::size_t suffix = Pos;
        // Takes all up to a space, ',' or ';', so a stray character inside a unit, as in "10m$",
        // makes the whole suffix wrong (-131).
        while (!AtEnd() && !IsSpace(Text[Pos]) && Text[Pos] != ',' && Text[Pos] != ';')
            ++Pos;
        const std::string_view unit = std::string_view(Text).substr(suffix, Pos - suffix);
        if (!WellFormedSuffix(unit))
            Fail(-131);
        param.Suffix = true;
        for (const char c : unit)
            param.Text += Upper(c);
    } else {
        Pos = end;
    }
    return param;
}

// ReadParam has seen a letter, so the word is never empty. Digits stay in it, unlike in a
// mnemonic: "W0_3" remains one word.
Param MessageReader::ReadCharacter()
{
    Param param;
    param.Kind = ParamKind::Character;
    while (!AtEnd() && IsMnemonicChar(Text[Pos]))
        param.Text += Upper(Text[Pos++]);
    return param;
}

// `value` is written only on success; on false it keeps what the caller had in it.
bool ToInteger(const Param &param, std::uint64_t most, std::uint64_t &value)
{
    if (param.Kind == ParamKind::NonDecimal) {
        if (param.Overflow || param.Value > most)
            return false;
        value = param.Value;
        return true;
    }
    const DecimalNumber &number = param.Number;
    const std::string &digits = number.Digits;
    // The digits before the decimal point, and the first one after it, which
    // alone decides the rounding: half away from zero, and since Digits has
    // no trailing zero, a negative exponent always leaves a fraction.
    const std::int64_t whole = std::int64_t(digits.size()) + number.Exponent;
    // The largest 64-bit value has 20 digits, and Digits has no leading zero, so more cannot fit.
    // This also keeps the loop below short for a number such as 1E30000.
    if (whole > 20)
        return false;
    std::uint64_t result = 0;
    for (std::int64_t i = 0; i < whole; ++i) {
        // Past the last digit the exponent supplies zeros: 12 x 10^2 is read as 1, 2, 0, 0.
        const std::uint64_t digit = i < std::int64_t(digits.size()) ? std::uint64_t(digits[std::size_t(i)] - '0') : 0;
        if (result > (~std::uint64_t(0) - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    // For 10.5, digits 105 and exponent -1, `whole` is 2 and the 5 at index 2 rounds 10 up to 11.
    // For 0.5 `whole` is 0 and the result 1; for 0.05 it is -1, so nothing rounds up.
    const bool roundsUp = whole >= 0 && whole < std::int64_t(digits.size()) && digits[std::size_t(whole)] >= '5';
    if (roundsUp) {
        if (result == ~std::uint64_t(0))
            return false;
        ++result;
    }
    // The sign is judged after rounding: -0.4 has become 0 and passes, -0.5 has become 1 and
    // fails.
    if (result > most || (number.Negative && result != 0))
        return false;
    value = result;
    return true;
}

bool Names(std::string_view word, std::string_view form)
{
    // The long form: every letter of the form, in upper case.
    if (word.size() == form.size()) {
        bool same = true;
        for (std::size_t i = 0; same && i < word.size(); ++i)
            same = word[i] == Upper(form[i]);
        if (same)
            return true;
    }
    // The short form: the form's capitals (and digits) alone.
    std::size_t matched = 0;
    // Small letters of the form are skipped. For "HEXadecimal", "HEXA" matches H, E and X but
    // leaves the A over, so the count at the end refuses it.
    for (const char c : form) {
        if (c >= 'a' && c <= 'z')
            continue;
        if (matched == word.size() || word[matched] != c)
            return false;
        ++matched;
    }
    return matched == word.size();
}

} // namespace scpi
