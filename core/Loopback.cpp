/*
 * Turns loopback readings into one verdict per judged input line and words a verdict for a report.
 * Judge picks the lines and hands them to JudgeLine, which first compares the runs with each other
 * and then tests the first run against one fault model after another; the first model that
 * explains the whole pattern list is the verdict. Readings are indexed by run and then by position
 * in the pattern list, so there must be at least one run, and each run needs a reading for every
 * pattern.
 */
#include "Loopback.h"

#include "DeviceLink.h"

namespace core {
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

// Whether every pattern reads as `expected` says on the line.
template <typename Expected>
bool Reads(const std::vector<std::uint16_t> &patterns, const std::vector<std::uint32_t> &reads, int line,
           Expected expected)
{
    // An empty pattern list makes this true for any expectation, and JudgeLine then leaves the
    // verdict at Good.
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
    // Neither candidate matched in every pattern, so the line in the same word is the fallback.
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
                // Patterns are the outer loop, so FirstWrong is the earliest pattern in the list
                // where some run differs from the first one, whichever run that is.
                verdict.Kind = Verdict::Unstable;
                verdict.FirstWrong = patterns[p];
                return verdict;
            }

    // The runs agree on this line from here on, so the first stands for them all.
    const std::vector<std::uint32_t> &reads = runs.front();
    const int bit = line % 16;
    if (Reads(patterns, reads, line, [&](std::uint16_t p) { return Driven(p, line); }))
        return verdict;
    // An AND bridge also reads low throughout the walking one; FFFF, which drives both bits high,
    // keeps it from matching here.
    if (Reads(patterns, reads, line, [](std::uint16_t) { return false; })) {
        verdict.Kind = Verdict::StuckLow;
        return verdict;
    }
    // In the same way 0000 keeps an OR bridge, high throughout the walking zero, from matching.
    if (Reads(patterns, reads, line, [](std::uint16_t) { return true; })) {
        verdict.Kind = Verdict::StuckHigh;
        return verdict;
    }
    if (Reads(patterns, reads, line, [&](std::uint16_t p) { return !Driven(p, line); })) {
        verdict.Kind = Verdict::Inverted;
        return verdict;
    }
    for (int other = 0; other < 16; ++other) {
        // Paired with itself, a bit would give the plain driven level, which the first test has
        // already ruled out.
        if (other == bit)
            continue;
        const auto otherLevel = [other](std::uint16_t p) { return ((p >> other) & 1u) != 0; };
        // Take bit 2 bridged with bit 5: at 0004 AND expects low and OR high, and at FFDF, where
        // bit 5 alone is low, AND expects low although bit 2 is driven high.
        if (Reads(patterns, reads, line, [&](std::uint16_t p) { return Driven(p, line) && otherLevel(p); }))
            verdict.Kind = Verdict::BridgedAnd;
        else if (Reads(patterns, reads, line, [&](std::uint16_t p) { return Driven(p, line) || otherLevel(p); }))
            verdict.Kind = Verdict::BridgedOr;
        else
            continue;
        verdict.Other = BridgePartner(reads, line, other);
        return verdict;
    }

    // No model fits, so mismatches with the driven level are counted; there is at least one,
    // because the test for Good failed.
    verdict.Kind = Verdict::Wrong;
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        if (Level(reads[p], line) == Driven(patterns[p], line))
            continue;
        // The old count is 0 at the first mismatch only, so later ones leave FirstWrong alone.
        if (verdict.WrongPatterns++ == 0)
            verdict.FirstWrong = patterns[p];
    }
    return verdict;
}

} // namespace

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
        return "unstable, first in pattern " + WordText(verdict.FirstWrong);
    case Verdict::Wrong:
        break;
    }
    return "wrong in " + std::to_string(verdict.WrongPatterns) + " of " + std::to_string(patterns)
         + " patterns, first " + WordText(verdict.FirstWrong);
}

std::vector<std::uint16_t> SelfTestPatterns()
{
    std::vector<std::uint16_t> patterns {0x0000, 0xFFFF};
    for (int bit = 0; bit < 16; ++bit)
        patterns.push_back(std::uint16_t(1u << bit));
    // The complement is wider than 16 bits; the cast drops the upper part, so bit 0 gives FFFE.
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

} // namespace core
