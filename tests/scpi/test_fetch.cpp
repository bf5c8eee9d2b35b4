// FETCh? of many samples: the block and the lists made piece by piece from
// where the acquisition keeps them, in every layout of the words, byte order
// and range, against the samples as a counting input reads them.
#include "Rows.h"

#include <doctest/doctest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace testing;

namespace {

// More than two of the pieces FETCh? takes at a time.
constexpr std::uint32_t Points = 2 * scpi::Session::FetchPiece + 7235;
// Sample k reads First + k: word 1 goes from 1 to 2 within the first piece.
constexpr std::uint32_t First = 0x1FFF0;

std::string Header(std::size_t bytes)
{
    const std::string length = std::to_string(bytes);
    return '#' + std::to_string(length.size()) + length;
}

// What FETCh? should give for the samples from `start`, `count` of them: the
// words listed (0 and 1 for word 0 and 1) or, with none listed, the times.
std::string Expected(bool block, bool normal, const std::vector<int> &words, std::uint32_t start, std::uint32_t count)
{
    std::string data;
    for (std::uint32_t k = start; k < start + count; ++k) {
        const std::uint32_t inputs = First + k;
        if (words.empty()) {
            const std::uint32_t microseconds = k * 1000;
            if (!block) {
                data += (data.empty() ? "" : ",") + std::to_string(microseconds);
                continue;
            }
            for (int byte = 0; byte < 4; ++byte)
                data += char(microseconds >> (normal ? 8 * (3 - byte) : 8 * byte));
            continue;
        }
        for (const int word : words) {
            const auto value = std::uint16_t(inputs >> 16 * word);
            if (!block) {
                data += (data.empty() ? "" : ",") + std::to_string(value);
                continue;
            }
            data += char(normal ? value >> 8 : value);
            data += char(normal ? value : value >> 8);
        }
    }
    return block ? Header(data.size()) + data : data;
}

// Where two replies first differ, or "same": a block is too long to show.
std::string Difference(const std::string &got, const std::string &expected)
{
    if (got == expected)
        return "same";
    const auto at = std::size_t(std::mismatch(got.begin(), got.begin() + std::ptrdiff_t(std::min(got.size(), expected.size())),
                                              expected.begin())
                                    .first -
                                got.begin());
    return "differs at byte " + std::to_string(at) + " of " + std::to_string(got.size()) + " (expected " +
           std::to_string(expected.size()) + ")";
}

} // namespace

TEST_CASE("FETCh? of many samples gives each word and time, across the pieces it takes them in")
{
    Bench bench;
    bench.Device.Counting = true;
    bench.Device.Reads = First - 1;
    bench.Session.Execute("ACQ:POIN " + std::to_string(Points) + ";:INIT");
    bench.Device.Tick(int(Points));
    REQUIRE(bench.Device.Acquisition().Count == Points);

    const std::uint32_t piece = std::uint32_t(scpi::Session::FetchPiece);
    struct Range {
        const char *Name;
        std::uint32_t Start, Count;
        bool Whole; // FETCh? without a range
    };
    const Range ranges[] = {
        {"every sample", 0, Points, true},
        {"across the first piece's end", piece - 3, 7, false},
        {"from within a piece over two more", 12345, piece + 9000, false},
        {"the last samples, count past the end", Points - 5, 5, false},
    };
    struct Layout {
        const char *Channels; // "" for both words, word 0 first
        std::vector<int> Words;
    };
    const Layout layouts[] = {
        {"", {0, 1}}, {"(@1,2)", {0, 1}}, {"(@2,1)", {1, 0}}, {"(@1)", {0}}, {"(@2)", {1}}, {"TIME", {}},
    };
    for (const bool block : {true, false}) {
        for (const bool normal : {true, false}) {
            if (!block && !normal)
                continue; // the byte order is a block's alone
            bench.Session.Execute(std::string(block ? "FORM INT" : "FORM ASC") + ";:FORM:BORD " + (normal ? "NORM" : "SWAP"));
            for (const Range &range : ranges) {
                for (const Layout &layout : layouts) {
                    const bool times = layout.Words.empty();
                    std::string query = times ? "FETC:TIM?" : "FETC?";
                    std::string arguments = times ? "" : layout.Channels;
                    if (!range.Whole) {
                        arguments += (arguments.empty() ? "" : ",") + std::to_string(range.Start) + ',' +
                                     std::to_string(range.Count + (range.Start + range.Count == Points ? 100 : 0));
                    }
                    if (!arguments.empty())
                        query += ' ' + arguments;
                    const std::string row = std::string(block ? "INTeger " : "ASCii ") + (normal ? "NORMal" : "SWAPped") +
                                            ", " + range.Name + ": " + query;
                    CAPTURE(row);
                    const std::string reply = bench.Session.Execute(query);
                    const std::string expected = Expected(block, normal, layout.Words, range.Start, range.Count) + '\n';
                    CHECK(Difference(reply, expected) == "same");
                    CHECK(Joined(DrainErrors(bench.Session)).empty());
                }
            }
        }
    }
}

TEST_CASE("FETCh:TIMe? as text gives a time past the 71 minutes of 32 bits whole; a block holds it up to there")
{
    Bench bench;
    bench.Session.Execute("SAMP:TIM 1;:ACQ:POIN 3;:INIT");
    bench.Device.Tick();        // at 0 s
    bench.Device.PassOver(4295); // the next at 4,296 s, past 2^32 microseconds
    bench.Device.Tick(2);
    CheckRow(bench.Session, {"FETC:TIM?", "0,4296000000,4297000000", {}});
    const std::string capped(4, '\xFF');
    CheckRow(bench.Session, {"FORM INT;:FETC:TIM?", "#212" + std::string(4, '\0') + capped + capped, {}});
}
