// What selftest writes: its verdicts as text for a person, or as a JUnit XML
// report for a CI server, one test case per judged line.
#pragma once

#include "SelfTest.h"

#include <string>

namespace cli {

enum class ReportFormat { Text, JUnit };

// text: "32 lines, 36 patterns: 30 good, 2 faulty", then "w0_3  stuck low" for
// each faulty line. junit: a <testsuites> document with one <testsuite>.
// When every judged line is faulty, two or more, a sentence names the likely
// causes: the text's last line, junit's suite property "hint".
// A test that failed judges no line: text says how far it came, "32 lines,
// 36 patterns: not judged, stopped by an error after 11 of 36 patterns" (the
// reason is the command's sentence); junit has an error with the sentence in
// every named line's test case. A test interrupted after some passes is judged
// from them, and the text ends with "interrupted after 959 of 100000 passes,
// 34530 of 3600000 patterns: judged from the complete passes"; junit has one
// more test case, "passes", with an error of type "interrupted". Interrupted
// before its first pass was done, it judges no line: "32 lines, 36 patterns:
// not judged, interrupted after 5 of 36 patterns", and in junit an error of
// type "interrupted" in every named line's test case.
void WriteReport(std::string &out, ReportFormat format, const SelfTestOutcome &outcome,
                 const SelfTestSettings &settings);

} // namespace cli
