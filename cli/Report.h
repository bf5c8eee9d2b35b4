// What selftest writes: its verdicts as text for a person, or as a JUnit XML
// report for a CI server, one test case per judged line.
#pragma once

#include "SelfTest.h"

#include <string>

namespace cli {

enum class ReportFormat { Text, JUnit };

// text: "32 lines, 36 patterns: 30 good, 2 faulty", then "w0_3  stuck low" for
// each faulty line. junit: a <testsuites> document with one <testsuite>.
// A test that failed judges no line: text says how far it came, "32 lines,
// 36 patterns: not judged, stopped by an error after 11 of 36 patterns" (the
// reason is the command's sentence); junit has an error with the sentence in
// every named line's test case. An interrupted test judges no line either:
// "32 lines, 36 patterns: not judged, interrupted after 5 of 36 patterns", and
// in junit an error of type "interrupted" in every named line's test case.
void WriteReport(std::string &out, ReportFormat format, const SelfTestOutcome &outcome,
                 const SelfTestSettings &settings);

} // namespace cli
