#include "Report.h"

#include <bit>
#include <cstdio>
#include <ctime>

namespace cli {
namespace {

std::string Escaped(const std::string &text)
{
    // Built in one pass into a new string, so the & of an added entity is not escaped again: "a<b"
    // becomes "a&lt;b". Apostrophes can stay, since the attributes here are in double quotes.
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

// The kind of fault alone, for the failure's type.
const char *KindName(Verdict kind)
{
    switch (kind) {
    case Verdict::Good: return "good";
    case Verdict::StuckLow: return "stuck low";
    case Verdict::StuckHigh: return "stuck high";
    case Verdict::Inverted: return "inverted";
    case Verdict::BridgedAnd: return "bridged (AND)";
    case Verdict::BridgedOr: return "bridged (OR)";
    case Verdict::Unstable: return "unstable";
    // Leaves the switch for the return below, which also covers a value outside the enumeration.
    case Verdict::Wrong: break;
    }
    return "wrong";
}

std::size_t Faulty(const SelfTestOutcome &outcome)
{
    std::size_t faulty = 0;
    // Each comparison adds 0 or 1; with no verdicts, as after a failed or interrupted test, the
    // count is 0.
    for (const LineVerdict &verdict : outcome.Verdicts)
        faulty += verdict.Kind != Verdict::Good;
    return faulty;
}

// Whether the lines are judged: the test went to its end, or was interrupted
// after one pass or more.
bool Judged(const SelfTestOutcome &outcome)
{
    return outcome.Succeeded && outcome.PassesDone > 0;
}

// The lines judged: those of the verdicts, or those named when the test failed
// or was interrupted before its first pass was done.
std::size_t Lines(const SelfTestOutcome &outcome, const SelfTestSettings &settings)
{
    // One bit is set per named line, so w0_0-w0_15,w1_3 counts as 17.
    return Judged(outcome) ? outcome.Verdicts.size() : std::size_t(std::popcount(settings.Lines));
}

// How far a test that failed came: "after 11 of 36 patterns".
std::string Progress(const SelfTestOutcome &outcome, const SelfTestSettings &settings)
{
    // PatternsRead runs on across repeats, so the total is multiplied too: 36 patterns with a
    // repeat of 3 give "of 108".
    return "after " + std::to_string(outcome.PatternsRead) + " of "
         + std::to_string(outcome.Patterns * settings.Repeat) + " patterns";
}

// How far a test interrupted after some passes came: "interrupted after 959 of
// 100000 passes, 34530 of 3600000 patterns".
std::string Interruption(const SelfTestOutcome &outcome, const SelfTestSettings &settings)
{
    return "interrupted after " + std::to_string(outcome.PassesDone) + " of " + std::to_string(settings.Repeat)
         + " passes, " + std::to_string(outcome.PatternsRead) + " of "
         + std::to_string(outcome.Patterns * settings.Repeat) + " patterns";
}

// What a person should look at first when every judged line is faulty, whatever
// the faults: a board whose outputs do not come back, or come back later than
// the test reads them, fails on every line at once, while a board's own faults
// seldom reach all of them. One judged line that fails is just a faulty line.
std::string Hint(const SelfTestOutcome &outcome, const SelfTestSettings &settings)
{
    if (outcome.Verdicts.size() < 2 || Faulty(outcome) != outcome.Verdicts.size())
        return {};
    return "Every line is faulty: the outputs may not be wired back to the inputs, or the board may need longer "
           "than --settle "
         + std::to_string(settings.SettleMs) + " ms to follow them.";
}

void WriteText(std::string &out, const SelfTestOutcome &outcome, const SelfTestSettings &settings)
{
    const std::size_t faulty = Faulty(outcome);
    const std::size_t lines = Lines(outcome, settings);
    out += std::to_string(lines) + (lines == 1 ? " line, " : " lines, ");
    out += std::to_string(outcome.Patterns) + " patterns";
    if (settings.Repeat > 1)
        out += " x " + std::to_string(settings.Repeat);
    if (!outcome.Succeeded) {
        // What was read before the failure is too little to judge any line by.
        out += ": not judged, stopped by an error " + Progress(outcome, settings) + '\n';
        return;
    }
    if (!Judged(outcome)) {
        out += ": not judged, interrupted " + Progress(outcome, settings) + '\n';
        return;
    }
    out += ": " + std::to_string(lines - faulty) + " good, " + std::to_string(faulty) + " faulty\n";
    for (const LineVerdict &verdict : outcome.Verdicts) {
        if (verdict.Kind == Verdict::Good)
            continue;
        char name[16];
        std::snprintf(name, sizeof name, "%-5s ", LineName(verdict.Line).c_str());
        out += name;
        out += Describe(verdict, outcome.Patterns);
        out += '\n';
    }
    if (const std::string hint = Hint(outcome, settings); !hint.empty())
        out += hint + '\n';
    if (outcome.Interrupted)
        out += Interruption(outcome, settings) + ": judged from the complete passes\n";
}

void WriteJUnit(std::string &out, const SelfTestOutcome &outcome, const SelfTestSettings &settings)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", outcome.Seconds);
    char timestamp[32] = "";
    const std::time_t now = std::time(nullptr);
    if (const std::tm *utc = std::gmtime(&now))
        std::strftime(timestamp, sizeof timestamp, "%Y-%m-%dT%H:%M:%S", utc);
    const std::size_t lines = Lines(outcome, settings);
    // Interrupted after some passes: the lines' verdicts, and one more test
    // case, "passes", with the interruption as its error.
    const bool cut = Judged(outcome) && outcome.Interrupted;
    const std::size_t tests = lines + cut;
    const std::size_t errors = Judged(outcome) ? cut : lines;
    const std::string counts = "tests=\"" + std::to_string(tests) + "\" failures=\"" + std::to_string(Faulty(outcome))
                             + "\" errors=\"" + std::to_string(errors) + "\"";

    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites name=\"ostreltest-cli selftest\" " + counts + " time=\"" + seconds + "\">\n";
    out += "  <testsuite name=\"selftest\" " + counts + " skipped=\"0\" time=\"" + seconds + "\" timestamp=\""
         + timestamp + "\">\n";
    if (const std::string hint = Hint(outcome, settings); !hint.empty())
        out += "    <properties>\n      <property name=\"hint\" value=\"" + Escaped(hint)
             + "\"/>\n    </properties>\n";
    const auto testCase = [&out](int line) {
        out += "    <testcase classname=\"selftest\" name=\"" + LineName(line) + "\" time=\"0\"";
    };
    if (!Judged(outcome)) {
        // Every line named errored: the test stopped before any could be judged.
        const std::string message = outcome.Succeeded ? "interrupted " + Progress(outcome, settings)
                                                      : Escaped(outcome.Sentence);
        const std::string type = outcome.Succeeded ? "interrupted" : "device failure";
        const std::string text = outcome.Succeeded ? "not judged, " + message
                                                   : "not judged, stopped by an error " + Progress(outcome, settings)
                                                         + ": " + message;
        for (int line = 0; line < InputLines; ++line) {
            if (!((settings.Lines >> line) & 1u))
                continue;
            testCase(line);
            out += ">\n      <error message=\"" + message + "\" type=\"" + type + "\">" + text
                 + "</error>\n    </testcase>\n";
        }
    }
    for (const LineVerdict &verdict : outcome.Verdicts) {
        testCase(verdict.Line);
        if (verdict.Kind == Verdict::Good) {
            out += "/>\n";
            continue;
        }
        const std::string text = Escaped(Describe(verdict, outcome.Patterns));
        out += ">\n      <failure message=\"" + text + "\" type=\"" + KindName(verdict.Kind)
             + "\">" + LineName(verdict.Line) + ": " + text + "</failure>\n    </testcase>\n";
    }
    if (cut) {
        const std::string message = Interruption(outcome, settings);
        out += "    <testcase classname=\"selftest\" name=\"passes\" time=\"0\">\n      <error message=\"" + message
             + "\" type=\"interrupted\">" + message + ": the lines are judged from the complete passes"
             + "</error>\n    </testcase>\n";
    }
    out += "  </testsuite>\n</testsuites>\n";
}

} // namespace

void WriteReport(std::string &out, ReportFormat format, const SelfTestOutcome &outcome,
                 const SelfTestSettings &settings)
{
    if (format == ReportFormat::JUnit)
        WriteJUnit(out, outcome, settings);
    else
        WriteText(out, outcome, settings);
}

} // namespace cli
