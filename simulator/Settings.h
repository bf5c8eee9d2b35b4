// The simulated device's settings: what each key means, and how a value written
// as text becomes a setting. Keys come from KAVROSIM_<KEY> variables and from
// `key=value` lines of the control file alike.
#pragma once

#include "KavroUSB.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// What a port call returns for an index that is not the device's (ENODEV).
constexpr KavroStatus NoSuchDevice = 19;

enum class InputMode {
    Loopback, // a read returns the words last written
    Words,    // a read returns fixed words
    Counter,  // a read returns the number of successful reads
};

// Two input lines joined by a fault: line numbers 0 to 31, word 0's bit 0 first.
struct LinePair {
    uint8_t first;
    uint8_t second;
};

struct Settings {
    bool noDevice = false;
    KavroDeviceIndex device = 0;
    uint32_t detectError = 19;
    InputMode inputMode = InputMode::Loopback;
    uint16_t inputWords[2] = {0, 0};
    KavroStatus readError = 0;
    KavroStatus writeError = 0;
    uint64_t readErrorAfter = 0;
    uint64_t writeErrorAfter = 0;
    uint64_t latencyUs = 0;
    std::string log;
    bool logTime = false; // each log line starts with the microseconds since load

    // Faults of the input lines, as masks of the 32 lines (word 1 in the high
    // half), and pairs of lines that read the AND (or the OR) of their values.
    uint32_t stuckLow = 0;
    uint32_t stuckHigh = 0;
    uint32_t inverted = 0;
    std::vector<LinePair> bridges;
    std::vector<LinePair> bridgesOr;
    // After a write, the inputs keep their old value for this long.
    uint64_t settleUs = 0;
};

struct Key {
    const char *name;
    bool (*set)(std::string_view value, Settings &s);
};

// The key of that name, or null.
const Key *findKey(std::string_view name);
// The same for an environment variable's spelling: READ_ERROR for read_error.
const Key *findKeyUpperCase(std::string_view name);

// Applies one setting; `shownAs` names it in messages the way the user wrote it.
// A malformed value changes nothing and is named on standard error.
void applySetting(Settings &s, const Key *key, std::string_view shownAs, std::string_view value);

// Reports a bad line or an unknown setting on standard error.
void report(const char *what, std::string_view text);

std::string_view trim(std::string_view text);

} // namespace sim
