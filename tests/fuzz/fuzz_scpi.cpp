// Fuzzes the instrument's SCPI layer: any bytes, cut into lines by the line
// assembler, run by a session over a fake device whose behaviour the first
// byte chooses. Besides not crashing or leaking, every reply must end its
// line, the error queue must stay within its depth and hold only entries of
// the numbers the instrument gives, each well quoted, and a session waiting in
// *OPC? or *WAI must go on once the acquisition ends.
#include "FakeDevice.h"
#include "Instrument.h"
#include "LineAssembler.h"
#include "Session.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void Broken(const std::string &what, const std::string &text)
{
    std::fprintf(stderr, "scpi: %s: '%s'\n", what.c_str(), text.c_str());
    std::abort();
}

// The numbers the instrument puts in its queue: the standard ones it uses and
// 100 + line for the self-test's faulty lines.
bool KnownCode(int code)
{
    static const std::set<int> standard{-101, -102, -103, -104, -108, -109, -113, -114, -120, -123,
                                        -124, -131, -138, -141, -148, -151, -171, -211, -213, -221, -222,
                                        -223, -224, -230, -240, -241, -350, -363};
    return standard.count(code) > 0 || (code >= 100 && code <= 131);
}

// <number>,"<text>" with every quote inside the text doubled.
void CheckEntry(const std::string &entry)
{
    const std::size_t comma = entry.find(',');
    if (comma == std::string::npos || entry.size() < comma + 3 || entry[comma + 1] != '"' || entry.back() != '"')
        Broken("an error entry badly formed", entry);
    const int code = std::atoi(entry.substr(0, comma).c_str());
    if (!KnownCode(code) || std::to_string(code) != entry.substr(0, comma))
        Broken("an error number the instrument does not give", entry);
    const std::string_view text = std::string_view(entry).substr(comma + 2, entry.size() - comma - 3);
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '"' && (++i == text.size() || text[i] != '"'))
            Broken("a quote inside an error text not doubled", entry);
}

void CheckReply(const std::string &reply, const std::string &line)
{
    if (!reply.empty() && reply.back() != '\n')
        Broken("a reply that does not end its line", line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    testing::FakeDevice device;
    const std::uint8_t behaviour = data[0];
    if (behaviour & 1)
        device.Failure = {scpi::DeviceState::Failed, "Error 5 reading."};
    else if (behaviour & 2)
        device.Failure = {scpi::DeviceState::Missing, "Not detected, can't read."};
    if (behaviour & 4)
        device.Faults = {{3, "w0_3 stuck low"}, {31, "w1_15 \"bridged\""}};
    scpi::Instrument instrument(device, {"KavroUSB", "1.0.0"});
    scpi::Session session(instrument, "127.0.0.1:40000");
    scpi::Session other(instrument, "127.0.0.1:40001"); // holds the lock when asked
    if (behaviour & 8)
        other.Execute("SYST:LOCK:REQ?");

    scpi::LineAssembler assembler;
    const std::string_view bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    for (const scpi::LineAssembler::Event &event : assembler.Feed(bytes)) {
        if (event.Overrun) {
            session.InputOverrun();
            continue;
        }
        CheckReply(session.Execute(event.Line), event.Line);
        device.Tick();
        CheckReply(session.Continue(), event.Line);
    }

    // Every wait ends once the acquisition is stopped; each message kept
    // behind one may start another, so this is bounded by their number.
    for (std::size_t round = 0; session.Waiting(); ++round) {
        if (round > size)
            Broken("a session that waits for ever", std::string(bytes));
        device.Abort();
        CheckReply(session.Continue(), "(after the end)");
    }
    const std::string count = session.Execute("SYST:ERR:COUN?");
    const unsigned long entries = std::strtoul(count.c_str(), nullptr, 10);
    if (entries > scpi::ErrorQueue::Depth)
        Broken("more errors than the queue holds", count);
    for (unsigned long i = 0; i < entries; ++i) {
        std::string entry = session.Execute("SYST:ERR?");
        entry.pop_back();
        CheckEntry(entry);
    }
    if (session.Execute("SYST:ERR?") != "0,\"No error\"\n")
        Broken("the queue holds more than it counted", count);
    return 0;
}
