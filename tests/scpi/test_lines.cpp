// The line assembler: lines ended by LF or CR LF whatever pieces the bytes
// come in, and a line past 64 KiB reported once, dropped to its LF, with the
// memory it holds bounded.
#include "LineAssembler.h"

#include <doctest/doctest.h>

#include <string>
#include <vector>

namespace {

using scpi::LineAssembler;

// The events as text: "line:<text>" or "overrun".
std::vector<std::string> Events(LineAssembler &assembler, const std::string &bytes, std::size_t piece)
{
    std::vector<std::string> events;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        for (const LineAssembler::Event &event : assembler.Feed(std::string_view(bytes).substr(at, piece)))
            events.push_back(event.Overrun ? "overrun" : "line:" + event.Line);
    return events;
}

} // namespace

TEST_CASE("lines end in LF or CR LF; the events do not depend on how the bytes are cut")
{
    const std::size_t most = LineAssembler::MostLine;
    const std::string full(most, 'a');
    struct Case {
        std::string Bytes;
        std::vector<std::string> Events;
        std::size_t Left; // bytes still waiting for their LF
    };
    const std::vector<Case> cases{
        {"*IDN?\n", {"line:*IDN?"}, 0},
        {"*IDN?\r\n", {"line:*IDN?"}, 0},
        {"*IDN?\r\r\n", {"line:*IDN?\r"}, 0},           // one CR only; the session finds the other
        {"A\nB\r\nC", {"line:A", "line:B"}, 1},
        {"\n\r\n", {"line:", "line:"}, 0},
        {"A\rB\n", {"line:A\rB"}, 0},
        {full + "\n", {"line:" + full}, 0},                // exactly the most a line may hold
        {full + "\r\n", {"line:" + full}, 0},
        {full + "b\n", {"overrun"}, 0},
        {full + "bc\nX\n", {"overrun", "line:X"}, 0},
        // Past the bound the rest is dropped up to the next LF, however long.
        {std::string(5 * most, 'z') + "\nDIG:DATA?\n", {"overrun", "line:DIG:DATA?"}, 0},
        {std::string(5 * most, 'z'), {"overrun"}, 0},
    };
    for (const Case &c : cases) {
        for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096), c.Bytes.size()}) {
            CAPTURE(c.Bytes.substr(0, 12));
            CAPTURE(c.Bytes.size());
            CAPTURE(piece);
            LineAssembler assembler;
            CHECK(Events(assembler, c.Bytes, piece) == c.Events);
            CHECK(assembler.Buffered() == c.Left);
        }
    }
}

TEST_CASE("memory stays bounded while a line without an end keeps coming, and the connection goes on")
{
    LineAssembler assembler;
    const std::string chunk(1000, 'x');
    std::size_t overruns = 0;
    for (int i = 0; i < 1000; ++i) {
        for (const LineAssembler::Event &event : assembler.Feed(chunk))
            overruns += event.Overrun;
        REQUIRE(assembler.Buffered() <= LineAssembler::MostLine + 1);
    }
    CHECK(overruns == 1);
    const std::vector<LineAssembler::Event> events = assembler.Feed("still dropped\n*IDN?\n");
    REQUIRE(events.size() == 1);
    CHECK_FALSE(events[0].Overrun);
    CHECK(events[0].Line == "*IDN?");
}
