// What selftest writes: its verdicts as text for a person, or as a JUnit XML
// report for a CI server, one test case per judged line.
#pragma once

#include "SelfTest.h"

#include <string>

namespace cli {

enum class ReportFormat { Text, JUnit };

// text: "32 lines, 36 patterns: 30 good, 2 faulty", then "w0_3  stuck low" for
// each faulty line. junit: a <testsuites> document with one <testsuite>.
void WriteReport(std::string &out, ReportFormat format, const SelfTestOutcome &outcome, std::uint32_t repeat);

} // namespace cli
