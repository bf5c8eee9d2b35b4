/*
 * Builds errors from their standard numbers, throws them, queues them and writes them as replies.
 * MakeError pairs a number with its text; Fail throws the result as a Failure, and the queue uses
 * the same call for its overflow and empty entries. Total only grows, by one on each Push, while
 * Pop and Clear shrink Entries, so a mark taken from Arrived() keeps its meaning after entries
 * have been read.
 */
#include "ErrorQueue.h"

#include "Reply.h"
#include "Status.h"

#include <utility>

namespace scpi {

const char *StandardText(int code)
{
    switch (code) {
    case 0: return "No error";
    case -101: return "Invalid character";
    case -102: return "Syntax error";
    case -103: return "Invalid separator";
    case -104: return "Data type error";
    case -108: return "Parameter not allowed";
    case -109: return "Missing parameter";
    case -113: return "Undefined header";
    case -114: return "Header suffix out of range";
    case -120: return "Numeric data error";
    case -123: return "Exponent too large";
    case -124: return "Too many digits";
    case -131: return "Invalid suffix";
    case -138: return "Suffix not allowed";
    case -141: return "Invalid character data";
    case -148: return "Character data not allowed";
    case -151: return "Invalid string data";
    case -171: return "Invalid expression";
    case -211: return "Trigger ignored";
    case -213: return "Init ignored";
    case -221: return "Settings conflict";
    case -222: return "Data out of range";
    case -223: return "Too much data";
    case -224: return "Illegal parameter value";
    case -230: return "Data corrupt or stale";
    case -240: return "Hardware error";
    case -241: return "Hardware missing";
    case -350: return "Queue overflow";
    case -363: return "Input buffer overrun";
    default: return "Error";
    }
}

Error MakeError(int code, std::string_view detail)
{
    constexpr std::size_t MostText = 255;
    std::string text = StandardText(code);
    if (!detail.empty()) {
        text += ';';
        text += detail;
    }
    // The limit counts the standard text and the semicolon too: "Settings conflict;" takes 18, so
    // a detail keeps at most 237 characters.
    if (text.size() > MostText)
        text.resize(MostText);
    return {code, std::move(text)};
}

void Fail(int code, std::string_view detail)
{
    throw Failure{MakeError(code, detail)};
}

unsigned EventBit(int code)
{
    if (code <= -100 && code > -200)
        return esr::CommandError;
    if (code <= -200 && code > -300)
        return esr::ExecutionError;
    if (code <= -400 && code > -500)
        return esr::QueryError;
    if ((code <= -300 && code > -400) || code > 0)
        return esr::DeviceError;
    // 0 sets no bit, nor do -1 to -99 and anything from -500 down.
    return 0;
}

bool ErrorQueue::Push(Error error)
{
    ++Total;
    if (Entries.size() < Depth) {
        Entries.push_back(std::move(error));
        return true;
    }
    // The entry overwritten is lost along with the arriving one, and the count stays at Depth.
    Entries.back() = MakeError(-350);
    return false;
}

std::vector<Error> ErrorQueue::Since(std::uint64_t mark) const
{
    const std::uint64_t arrived = Total > mark ? Total - mark : 0;
    // Bounded by what still waits: with Total 10, mark 7 and two entries left unread, arrived is 3
    // and both are given.
    const std::size_t count = arrived < Entries.size() ? std::size_t(arrived) : Entries.size();
    return {Entries.end() - std::ptrdiff_t(count), Entries.end()};
}

Error ErrorQueue::Pop()
{
    if (Entries.empty())
        return MakeError(0);
    Error oldest = std::move(Entries.front());
    Entries.pop_front();
    return oldest;
}

std::string ErrorReply(const Error &error)
{
    return std::to_string(error.Code) + ',' + QuotedString(error.Text);
}

} // namespace scpi
