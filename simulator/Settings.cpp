/*
 * Turns the text of a setting into fields of Settings, in the same way for environment variables
 * and control file lines. A caller looks up the key with findKey() or findKeyUpperCase() and
 * passes the result, null included, to applySetting(), which runs the key's setter or prints a
 * message on stderr. The parsers work on local values and store them only once the whole text is
 * accepted, so a bad value leaves the earlier setting in force.
 */
#include "Settings.h"

#include <cstdio>
#include <utility>

namespace sim {

// Gives a view into the caller's text, not a copy, so that text must outlive the result. Blank or
// empty text gives an empty view.
std::string_view trim(std::string_view text)
{
    constexpr std::string_view space = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

namespace {

// Plain decimal digits only: no sign, no spaces, no overflow past max.
bool parseDecimal(std::string_view text, uint64_t max, uint64_t &out)
{
    // Without this test an empty value would pass the loop untouched and count as 0.
    if (text.empty())
        return false;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so value never overflows. With max 15 and value 1, digit 5
        // gives (15 - 5) / 10 = 1 and is accepted, while digit 6 gives 9 / 10 = 0 and is refused.
        // max must be at least 9, or max - digit could wrap.
        if (value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// Parses in 64 bits with a 32-bit limit, so the cast loses nothing: 4294967295 is accepted and
// 4294967296 refused.
bool parseUint32(std::string_view text, uint32_t &out)
{
    uint64_t value = 0;
    if (!parseDecimal(text, UINT32_MAX, value))
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

// Exactly four hex digits, either case.
bool parseWord(std::string_view text, uint16_t &out)
{
    if (text.size() != 4)
        return false;
    unsigned value = 0;
    for (const char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // "00FF" runs through 0, 0, 15 and 255. Four digits reach at most 0xFFFF, so the cast
        // below is exact.
        value = value * 16 + digit;
    }
    out = static_cast<uint16_t>(value);
    return true;
}

// "none" leaves the index as it was. A number clears noDevice again, so a control file can
// override a "none" from the environment. The limit keeps KAVRO_NO_DEVICE itself from being taken
// as an index.
bool setDevice(std::string_view value, Settings &s)
{
    if (value == "none") {
        s.noDevice = true;
        return true;
    }
    uint64_t index = 0;
    if (!parseDecimal(value, KAVRO_NO_DEVICE - 1, index))
        return false;
    s.noDevice = false;
    s.device = static_cast<KavroDeviceIndex>(index);
    return true;
}

// Two words separated by white space ("00FF 1234"); the value is already trimmed.
bool parseWords(std::string_view value, uint16_t (&out)[2])
{
    // An empty value has no gap and fails here, so callers that allow one test for it first.
    // Several blanks between the words are fine; a third word makes the second part longer than
    // four characters, which parseWord refuses.
    const size_t gap = value.find_first_of(" \t");
    if (gap == std::string_view::npos)
        return false;
    uint16_t words[2];
    if (!parseWord(value.substr(0, gap), words[0]) || !parseWord(trim(value.substr(gap)), words[1]))
        return false;
    out[0] = words[0];
    out[1] = words[1];
    return true;
}

// An empty value is valid and selects loopback. The mode changes to Words only after both words
// have parsed, and the other two modes leave inputWords alone.
bool setInputs(std::string_view value, Settings &s)
{
    if (value.empty()) {
        s.inputMode = InputMode::Loopback;
        return true;
    }
    if (value == "counter") {
        s.inputMode = InputMode::Counter;
        return true;
    }
    if (!parseWords(value, s.inputWords))
        return false;
    s.inputMode = InputMode::Words;
    return true;
}

// A mask of input lines as two words, word 0 first; empty for none.
bool parseMask(std::string_view value, uint32_t &out)
{
    uint16_t words[2] = {0, 0};
    if (!value.empty() && !parseWords(value, words))
        return false;
    // Word 0 fills bits 0 to 15 and word 1 bits 16 to 31: "0001 8000" gives 0x80000001. The cast
    // comes before the shift because a uint16_t promotes to int, where 0x8000 << 16 does not fit.
    out = uint32_t(words[0]) | uint32_t(words[1]) << 16;
    return true;
}

// An input line as the traces name it: w0_0 to w0_15, w1_0 to w1_15.
bool parseLine(std::string_view text, uint8_t &out)
{
    // The length is tested first, so the fixed positions read here exist and one or two characters
    // remain for the bit number.
    if (text.size() < 4 || text.size() > 5 || text[0] != 'w' || (text[1] != '0' && text[1] != '1') || text[2] != '_')
        return false;
    const std::string_view bit = text.substr(3);
    uint64_t number = 0;
    // Refusing a leading zero gives each line a single spelling: w0_7 is accepted, w0_07 is not.
    if ((bit.size() == 2 && bit[0] == '0') || !parseDecimal(bit, 15, number))
        return false;
    out = static_cast<uint8_t>((text[1] - '0') * 16 + number);
    return true;
}

// Pairs of two different lines, "w0_3+w0_4,w1_0+w1_7"; empty for none.
bool parsePairs(std::string_view value, std::vector<LinePair> &out)
{
    std::vector<LinePair> pairs;
    while (!value.empty()) {
        const size_t comma = value.find(',');
        // The example above yields the pairs {3, 4} and {16, 23}. An empty item, as between two
        // commas, has no '+' and fails the whole list.
        const std::string_view item = trim(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        const size_t plus = item.find('+');
        LinePair pair {};
        if (plus == std::string_view::npos || !parseLine(trim(item.substr(0, plus)), pair.first)
            || !parseLine(trim(item.substr(plus + 1)), pair.second) || pair.first == pair.second)
            return false;
        pairs.push_back(pair);
        // The loop would otherwise end here and accept the list, since nothing is left to parse
        // after the comma.
        if (comma != std::string_view::npos && value.empty())
            return false; // a trailing comma
    }
    out = std::move(pairs);
    return true;
}

bool parseFlag(std::string_view value, bool &out)
{
    if (value != "0" && value != "1")
        return false;
    out = value == "1";
    return true;
}

// Names must be lower case, since findKeyUpperCase() converts them for the comparison. Being
// constexpr, the table is ready before any constructor runs, which matters because config looks up
// keys while the library is still initializing.
constexpr Key Keys[] = {
    {"device", setDevice},
    {"detect_error", [](std::string_view v, Settings &s) { return parseUint32(v, s.detectError); }},
    {"inputs", setInputs},
    {"read_error", [](std::string_view v, Settings &s) { return parseUint32(v, s.readError); }},
    {"write_error", [](std::string_view v, Settings &s) { return parseUint32(v, s.writeError); }},
    {"read_error_after", [](std::string_view v, Settings &s) { return parseDecimal(v, UINT64_MAX, s.readErrorAfter); }},
    {"write_error_after", [](std::string_view v, Settings &s) { return parseDecimal(v, UINT64_MAX, s.writeErrorAfter); }},
    {"latency_us", [](std::string_view v, Settings &s) { return parseDecimal(v, UINT32_MAX, s.latencyUs); }},
    {"log", [](std::string_view v, Settings &s) { s.log.assign(v); return true; }},
    {"log_time", [](std::string_view v, Settings &s) { return parseFlag(v, s.logTime); }},
    {"stuck_low", [](std::string_view v, Settings &s) { return parseMask(v, s.stuckLow); }},
    {"stuck_high", [](std::string_view v, Settings &s) { return parseMask(v, s.stuckHigh); }},
    {"inverted", [](std::string_view v, Settings &s) { return parseMask(v, s.inverted); }},
    {"bridges", [](std::string_view v, Settings &s) { return parsePairs(v, s.bridges); }},
    {"bridges_or", [](std::string_view v, Settings &s) { return parsePairs(v, s.bridgesOr); }},
    {"settle_us", [](std::string_view v, Settings &s) { return parseDecimal(v, UINT32_MAX, s.settleUs); }},
};

} // namespace

void report(const char *what, std::string_view text)
{
    // A string_view need not end in a NUL, so the length is passed as the precision.
    std::fprintf(stderr, "KavroUSB.dll: %s '%.*s'\n", what, static_cast<int>(text.size()), text.data());
}

// Applies one setting; `shownAs` names it in messages the way the user wrote it.
// The setters change nothing when the value is malformed.
void applySetting(Settings &s, const Key *key, std::string_view shownAs, std::string_view value)
{
    if (!key)
        report("unknown setting", shownAs);
    else if (!key->set(value, s))
        std::fprintf(stderr, "KavroUSB.dll: bad value for %.*s: '%.*s'\n", static_cast<int>(shownAs.size()),
                     shownAs.data(), static_cast<int>(value.size()), value.data());
}

// The match is exact and case-sensitive. The pointer refers to the static table, so it stays valid
// and is not to be freed.
const Key *findKey(std::string_view name)
{
    for (const Key &key : Keys)
        if (name == key.name)
            return &key;
    return nullptr;
}

// Environment variables name the keys in upper case: KAVROSIM_READ_ERROR.
const Key *findKeyUpperCase(std::string_view name)
{
    for (const Key &key : Keys) {
        const std::string_view lower = key.name;
        // Comparing the lengths first keeps both indexes in range and refuses mere prefixes, such
        // as READ_ERROR for read_error_after.
        bool same = lower.size() == name.size();
        for (size_t i = 0; same && i < name.size(); ++i) {
            const char c = lower[i];
            // Only letters are converted; the underscore is compared as it is. A variable whose
            // key part is in lower case therefore matches nothing.
            same = name[i] == ((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
        }
        if (same)
            return &key;
    }
    return nullptr;
}

} // namespace sim
