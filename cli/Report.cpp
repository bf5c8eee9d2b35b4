#include "Report.h"

#include <cstdio>
#include <ctime>

namespace cli {
namespace {

std::string Escaped(const std::string &text)
{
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
    case Verdict::Wrong: break;
    }
    return "wrong";
}

std::size_t Faulty(const SelfTestOutcome &outcome)
{
    std::size_t faulty = 0;
    for (const LineVerdict &verdict : outcome.Verdicts)
        faulty += verdict.Kind != Verdict::Good;
    return faulty;
}

void WriteText(std::string &out, const SelfTestOutcome &outcome, std::uint32_t repeat)
{
    const std::size_t faulty = Faulty(outcome);
    const std::size_t lines = outcome.Verdicts.size();
    out += std::to_string(lines) + (lines == 1 ? " line, " : " lines, ");
    out += std::to_string(outcome.Patterns) + " patterns";
    if (repeat > 1)
        out += " x " + std::to_string(repeat);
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
}

void WriteJUnit(std::string &out, const SelfTestOutcome &outcome)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", outcome.Seconds);
    char timestamp[32] = "";
    const std::time_t now = std::time(nullptr);
    if (const std::tm *utc = std::gmtime(&now))
        std::strftime(timestamp, sizeof timestamp, "%Y-%m-%dT%H:%M:%S", utc);
    const std::string counts = "tests=\"" + std::to_string(outcome.Verdicts.size()) + "\" failures=\""
                             + std::to_string(Faulty(outcome)) + "\" errors=\"0\"";

    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites name=\"ostreltest-cli selftest\" " + counts + " time=\"" + seconds + "\">\n";
    out += "  <testsuite name=\"selftest\" " + counts + " skipped=\"0\" time=\"" + seconds + "\" timestamp=\""
         + timestamp + "\">\n";
    for (const LineVerdict &verdict : outcome.Verdicts) {
        out += "    <testcase classname=\"selftest\" name=\"" + LineName(verdict.Line) + "\" time=\"0\"";
        if (verdict.Kind == Verdict::Good) {
            out += "/>\n";
            continue;
        }
        const std::string text = Escaped(Describe(verdict, outcome.Patterns));
        out += ">\n      <failure message=\"" + text + "\" type=\"" + KindName(verdict.Kind)
             + "\">" + LineName(verdict.Line) + ": " + text + "</failure>\n    </testcase>\n";
    }
    out += "  </testsuite>\n</testsuites>\n";
}

} // namespace

void WriteReport(std::string &out, ReportFormat format, const SelfTestOutcome &outcome, std::uint32_t repeat)
{
    if (format == ReportFormat::JUnit)
        WriteJUnit(out, outcome);
    else
        WriteText(out, outcome, repeat);
}

} // namespace cli
