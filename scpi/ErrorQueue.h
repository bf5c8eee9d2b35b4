// The instrument's errors: the standard numbers and texts, and the queue in
// which a connection's errors wait to be read with SYSTem:ERRor?.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace scpi {

// One entry of the queue. Text is the description without its quotes:
// "Hardware error;Error 5 reading.", the standard text and, after a semicolon,
// what the instrument adds.
struct Error {
    int Code = 0;
    std::string Text;
};

// The standard text of a standard error number ("Undefined header"); "Error"
// for a number the standard does not name.
const char *StandardText(int code);

// An error with its standard text, and `detail` after a semicolon when there is
// one. The whole description is cut to 255 characters, the most a reply may
// carry.
Error MakeError(int code, std::string_view detail = {});

// Ends the unit being run with an error for the queue.
struct Failure {
    Error Reason;
};
[[noreturn]] void Fail(int code, std::string_view detail = {});

// The bit of the standard event status register that an error of this number
// sets: command errors (-1xx), execution errors (-2xx), device-specific errors
// (-3xx and every positive number), query errors (-4xx): see Status.h.
unsigned EventBit(int code);

// First in, first out, at most Depth entries. When an error arrives at a full
// queue, the newest entry becomes -350,"Queue overflow": the oldest errors,
// which tell what went wrong first, are kept.
class ErrorQueue {
public:
    static constexpr std::size_t Depth = 64;

    // Adds the error; false when the queue was full and it overflowed.
    bool Push(Error error);
    // The oldest entry, taken out; 0,"No error" when the queue is empty.
    Error Pop();
    std::size_t Count() const { return Entries.size(); }
    void Clear() { Entries.clear(); }
    // How many errors have arrived since the queue was made, those that
    // overflowed it included: a mark to tell the ones that come after it.
    std::uint64_t Arrived() const { return Total; }
    // The entries still waiting that arrived after `mark` (an Arrived()),
    // oldest first; past an overflow, its -350 last.
    std::vector<Error> Since(std::uint64_t mark) const;

private:
    std::deque<Error> Entries;
    std::uint64_t Total = 0;
};

// An entry as SYSTem:ERRor? answers it: -113,"Undefined header".
std::string ErrorReply(const Error &error);

} // namespace scpi
