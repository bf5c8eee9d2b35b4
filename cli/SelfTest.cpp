#include "SelfTest.h"

#include "DeviceFault.h"
#include "DeviceLink.h"
#include "System.h"

#include <chrono>
#include <cstdio>

namespace cli {
namespace {

bool Level(std::uint32_t lines, int line)
{
    return (lines >> line) & 1u;
}

// The level each pattern drives line `line` to: output bit line % 16.
bool Driven(std::uint16_t pattern, int line)
{
    return (pattern >> (line % 16)) & 1u;
}

bool ParseLine(const std::string &text, int &line)
{
    for (int candidate = 0; candidate < InputLines; ++candidate)
        if (text == LineName(candidate)) {
            line = candidate;
            return true;
        }
    return false;
}

// Whether every pattern reads as `expected` says on the line.
template <typename Expected>
bool Reads(const std::vector<std::uint16_t> &patterns, const std::vector<std::uint32_t> &reads, int line,
           Expected expected)
{
    for (std::size_t p = 0; p < patterns.size(); ++p)
        if (Level(reads[p], line) != expected(patterns[p]))
            return false;
    return true;
}

// The line that a bridged line is joined to, driven by output bit `bit`: the
// one of the two lines of that bit that reads the same as this one (both lines
// of a bridge read the same), that of the same word first.
int BridgePartner(const std::vector<std::uint32_t> &reads, int line, int bit)
{
    const int sameWord = (line / 16) * 16 + bit;
    const int otherWord = (1 - line / 16) * 16 + bit;
    for (const int candidate : {sameWord, otherWord}) {
        bool same = true;
        for (const std::uint32_t read : reads)
            same = same && Level(read, candidate) == Level(read, line);
        if (same)
            return candidate;
    }
    return sameWord;
}

LineVerdict JudgeLine(int line, const std::vector<std::uint16_t> &patterns,
                      const std::vector<std::vector<std::uint32_t>> &runs)
{
    LineVerdict verdict;
    verdict.Line = line;
    // A line that reads differently in two runs of the same pattern is right
    // in one of them and wrong in the other.
    for (std::size_t p = 0; p < patterns.size(); ++p)
        for (const auto &run : runs)
            if (Level(run[p], line) != Level(runs.front()[p], line)) {
                verdict.Kind = Verdict::Unstable;
                verdict.FirstWrong = patterns[p];
                return verdict;
            }

    const std::vector<std::uint32_t> &reads = runs.front();
    const int bit = line % 16;
    if (Reads(patterns, reads, line, [&](std::uint16_t p) { return Driven(p, line); }))
        return verdict;
    if (Reads(patterns, reads, line, [](std::uint16_t) { return false; })) {
        verdict.Kind = Verdict::StuckLow;
        return verdict;
    }
    if (Reads(patterns, reads, line, [](std::uint16_t) { return true; })) {
        verdict.Kind = Verdict::StuckHigh;
        return verdict;
    }
    if (Reads(patterns, reads, line, [&](std::uint16_t p) { return !Driven(p, line); })) {
        verdict.Kind = Verdict::Inverted;
        return verdict;
    }
    for (int other = 0; other < 16; ++other) {
        if (other == bit)
            continue;
        const auto otherLevel = [other](std::uint16_t p) { return ((p >> other) & 1u) != 0; };
        if (Reads(patterns, reads, line, [&](std::uint16_t p) { return Driven(p, line) && otherLevel(p); }))
            verdict.Kind = Verdict::BridgedAnd;
        else if (Reads(patterns, reads, line, [&](std::uint16_t p) { return Driven(p, line) || otherLevel(p); }))
            verdict.Kind = Verdict::BridgedOr;
        else
            continue;
        verdict.Other = BridgePartner(reads, line, other);
        return verdict;
    }

    verdict.Kind = Verdict::Wrong;
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        if (Level(reads[p], line) == Driven(patterns[p], line))
            continue;
        if (verdict.WrongPatterns++ == 0)
            verdict.FirstWrong = patterns[p];
    }
    return verdict;
}

std::string Hex(std::uint16_t word)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", word);
    return text;
}

} // namespace

std::string LineName(int line)
{
    return 'w' + std::to_string(line / 16) + '_' + std::to_string(line % 16);
}

bool ParseLineList(const std::string &text, std::uint32_t &lines)
{
    std::uint32_t mask = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t dash = item.find('-');
        int first = 0, last = 0;
        if (!ParseLine(item.substr(0, dash), first))
            return false;
        last = first;
        if (dash != std::string::npos && (!ParseLine(item.substr(dash + 1), last) || last < first))
            return false;
        for (int line = first; line <= last; ++line)
            mask |= std::uint32_t(1) << line;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    lines = mask;
    return true;
}

std::string Describe(const LineVerdict &verdict, std::size_t patterns)
{
    switch (verdict.Kind) {
    case Verdict::Good:
        return "good";
    case Verdict::StuckLow:
        return "stuck low";
    case Verdict::StuckHigh:
        return "stuck high";
    case Verdict::Inverted:
        return "inverted";
    case Verdict::BridgedAnd:
        return "bridged with " + LineName(verdict.Other) + " (AND)";
    case Verdict::BridgedOr:
        return "bridged with " + LineName(verdict.Other) + " (OR)";
    case Verdict::Unstable:
        return "unstable, first in pattern " + Hex(verdict.FirstWrong);
    case Verdict::Wrong:
        break;
    }
    return "wrong in " + std::to_string(verdict.WrongPatterns) + " of " + std::to_string(patterns)
         + " patterns, first " + Hex(verdict.FirstWrong);
}

std::vector<std::uint16_t> SelfTestPatterns()
{
    std::vector<std::uint16_t> patterns {0x0000, 0xFFFF};
    for (int bit = 0; bit < 16; ++bit)
        patterns.push_back(std::uint16_t(1u << bit));
    for (int bit = 0; bit < 16; ++bit)
        patterns.push_back(std::uint16_t(~(1u << bit)));
    patterns.push_back(0x5555);
    patterns.push_back(0xAAAA);
    return patterns;
}

std::vector<LineVerdict> Judge(std::uint32_t judged, const std::vector<std::uint16_t> &patterns,
                               const std::vector<std::vector<std::uint32_t>> &reads)
{
    std::vector<LineVerdict> verdicts;
    for (int line = 0; line < InputLines; ++line)
        if (Level(judged, line))
            verdicts.push_back(JudgeLine(line, patterns, reads));
    return verdicts;
}

SelfTestOutcome SelfTest(const SelfTestSettings &settings)
{
    using Clock = std::chrono::steady_clock;
    SelfTestOutcome outcome;
    const std::vector<std::uint16_t> patterns = SelfTestPatterns();
    std::vector<std::vector<std::uint32_t>> reads(settings.Repeat, std::vector<std::uint32_t>(patterns.size()));

    const Clock::time_point start = Clock::now();
    // A fault of the library ends the test as a failed call does; a stop
    // request ends it before the next pattern.
    const auto going = [&] {
        outcome.Interrupted = outcome.Interrupted || os::StopRequested();
        return outcome.Succeeded && !outcome.Interrupted;
    };
    try {
        for (auto &run : reads) {
            for (std::size_t p = 0; p < patterns.size() && going(); ++p) {
                const core::Outcome written = core::WritePort(patterns[p]);
                if (!written.Succeeded) {
                    outcome.Fail(written.Sentence);
                    break;
                }
                if (settings.SettleMs > 0) {
                    // The system's periodic timer waits to the millisecond, where a
                    // sleep on Windows could last a whole scheduler tick (15.6 ms).
                    os::PeriodicTimer settle(settings.SettleMs);
                    settle.Wait(); // its first expiration, at once
                    if (settle.Wait() == os::PeriodicTimer::Wake::Stop) {
                        outcome.Interrupted = true; // this pattern is not read
                        break;
                    }
                }
                const core::PortReading reading = core::ReadPort();
                if (!reading.Succeeded) {
                    outcome.Fail(reading.Sentence);
                    break;
                }
                run[p] = std::uint32_t(reading.Words.Words[0]) | std::uint32_t(reading.Words.Words[1]) << 16;
                ++outcome.PatternsRead;
            }
        }
    } catch (const platform::EExternal &fault) {
        outcome.Fail(fault.Message);
    }
    // The outputs are left as asked even after a failure, tried once even after
    // a fault; a failure of this write is reported only when nothing failed
    // before it.
    try {
        const core::Outcome left = core::WritePort(settings.Leave);
        if (outcome.Succeeded && !left.Succeeded)
            outcome.Fail(left.Sentence);
    } catch (const platform::EExternal &fault) {
        if (outcome.Succeeded)
            outcome.Fail(fault.Message);
    }
    outcome.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    outcome.Patterns = patterns.size();
    if (outcome.Succeeded && !outcome.Interrupted)
        outcome.Verdicts = Judge(settings.Lines, patterns, reads);
    return outcome;
}

} // namespace cli
