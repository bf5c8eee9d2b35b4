// Numeric settings as SCPI has them: MINimum, MAXimum and DEFault in place of
// a number, and the query forms that ask for those limits without changing
// the setting.
#include "Rows.h"

#include <doctest/doctest.h>

#include <string>
#include <vector>

using namespace testing;

namespace {

const std::string Range = "-222,\"Data out of range\"";
const std::string TypeError = "-104,\"Data type error\"";
const std::string BadWord = "-141,\"Invalid character data\"";
const std::string TooMany = "-108,\"Parameter not allowed\"";

} // namespace

TEST_CASE("ACQuire:POINts takes MINimum, MAXimum and DEFault, and its query answers each limit")
{
    CheckRows({
        // The query forms name the limits and leave the setting alone.
        {"ACQ:POIN? MIN;POIN? MAX;POIN? DEF;POIN?", "1;1000000;1000;1000", {}},
        {"ACQ:POIN 5;POIN? MINIMUM;POIN? maximum;POIN? Default;POIN?", "1;1000000;1000;5", {}},
        // Setting by name, short and long forms, any case.
        {"ACQ:POIN MIN;POIN?", "1", {}},
        {"ACQ:POIN maximum;POIN?", "1000000", {}},
        {"ACQ:POIN 5;POIN DEFAULT;POIN?", "1000", {}},
        // What is not a limit's name.
        {"ACQ:POIN? MINI", "", {BadWord}},
        {"ACQ:POIN? MAXIMUMS", "", {BadWord}},
        {"ACQ:POIN? UP", "", {BadWord}},
        {"ACQ:POIN INF", "", {BadWord}},
        {"ACQ:POIN? 5", "", {TypeError}},
        {"ACQ:POIN? \"MIN\"", "", {TypeError}},
        {"ACQ:POIN? MIN,MAX", "", {TooMany}},
        {"ACQ:POIN MIN,5", "", {TooMany}},
        {"ACQ:POIN \"MAX\"", "", {TypeError}},
        {"ACQ:POIN 5 MS", "", {"-138,\"Suffix not allowed\""}},
        // A failed setting keeps the value before it.
        {"ACQ:POIN 7;POIN 0;POIN?", "7", {Range}},
    });
    // The setting by name reaches the acquisition; a query of a limit sets nothing.
    Bench bench;
    bench.Session.Execute("ACQ:POIN MIN;:INIT");
    CHECK(bench.Device.Points() == 1);
    bench.Session.Execute("ABOR;:ACQ:POIN? MAX;:INIT");
    CHECK(bench.Device.Points() == 1);
    bench.Session.Execute("ABOR;:ACQ:POIN MAX;:INIT");
    CHECK(bench.Device.Points() == 1000000);
}

TEST_CASE("SAMPle:TIMer: seconds or a time with its unit, to the microsecond, from free-running to a second")
{
    const std::string Unit = "-131,\"Invalid suffix;a time takes S, MS, US or NS\"";
    const auto set = [](const std::string &value) { return "SAMP:TIM " + value + ";TIM?"; };
    CheckRows({
        {"SAMP:TIM?", "1.000000E-03", {}},
        {"SAMPLE:TIMER?", "1.000000E-03", {}},
        // Seconds, and the units a time takes, in any case, after white space or at once.
        {set("0.00025"), "2.500000E-04", {}},
        {set("2.5E-4"), "2.500000E-04", {}},
        {set("250 US"), "2.500000E-04", {}},
        {set("250us"), "2.500000E-04", {}},
        {set("0.25 MS"), "2.500000E-04", {}},
        {set("0.25ms"), "2.500000E-04", {}},
        {set("250000 NS"), "2.500000E-04", {}},
        {set("0.00025 S"), "2.500000E-04", {}},
        {set("1s"), "1.000000E+00", {}},
        {set("1E3 US"), "1.000000E-03", {}},
        {set("0.001 ms"), "1.000000E-06", {}},
        {set("0.123457"), "1.234570E-01", {}},
        {set("999.999 MS"), "9.999990E-01", {}},
        {set("0"), "0.000000E+00", {}},
        {set("#H1"), "1.000000E+00", {}},
        // Rounded to the nearest microsecond, halves away from zero; the range is the rounded value's.
        {set("0.0000004"), "0.000000E+00", {}},
        {set("0.0000005"), "1.000000E-06", {}},
        {set("499 NS"), "0.000000E+00", {}},
        {set("1500 NS"), "2.000000E-06", {}},
        {set("1.0000004"), "1.000000E+00", {}},
        {"SAMP:TIM 1.0000005", "", {Range}},
        {"SAMP:TIM 2", "", {Range}},
        {"SAMP:TIM 1001 MS", "", {Range}},
        {"SAMP:TIM -0.001", "", {Range}},
        {"SAMP:TIM #H2", "", {Range}},
        {"SAMP:TIM 1E40", "", {Range}},
        // What is no time.
        {"SAMP:TIM 1 V", "", {Unit}},
        {"SAMP:TIM 1 KS", "", {Unit}},
        {"SAMP:TIM 1 MS2", "", {Unit}},
        {"SAMP:TIM \"1\"", "", {TypeError}},
        {"SAMP:TIM (@1)", "", {TypeError}},
        {"SAMP:TIM FAST", "", {BadWord}},
        {"SAMP:TIM", "", {"-109,\"Missing parameter\""}},
        {"SAMP:TIM 1,2", "", {TooMany}},
        // A failed setting keeps the value before it; *RST gives the default back.
        {"SAMP:TIM 0.002;TIM 5;TIM?", "2.000000E-03", {Range}},
        {"SAMP:TIM 0.002;*RST;:SAMP:TIM?", "1.000000E-03", {}},
    });
}

TEST_CASE("SAMPle:TIMer takes MINimum (free-running), MAXimum and DEFault, and its query answers each limit")
{
    CheckRows({
        {"SAMP:TIM? MIN;TIM? MAX;TIM? DEF", "0.000000E+00;1.000000E+00;1.000000E-03", {}},
        {"SAMP:TIM 0.0005;TIM? MINIMUM;TIM? maximum;TIM? def;TIM?", "0.000000E+00;1.000000E+00;1.000000E-03;5.000000E-04", {}},
        {"SAMP:TIM MIN;TIM?", "0.000000E+00", {}},
        {"SAMP:TIM MAX;TIM?", "1.000000E+00", {}},
        {"SAMP:TIM 0.0005;TIM DEFAULT;TIM?", "1.000000E-03", {}},
        {"SAMP:TIM? 5", "", {TypeError}},
        {"SAMP:TIM? MIN,MAX", "", {TooMany}},
        {"SAMP:TIM? LEAST", "", {BadWord}},
    });
}

TEST_CASE("the interval reaches the acquisition; its samples' times and the intervals passed over follow it")
{
    struct Case {
        std::string Setting;
        std::uint32_t IntervalUs;
        std::string Times;
    };
    for (const Case &c : std::vector<Case>{
             {"SAMP:TIM 250 US", 250, "0,250,500"},
             {"SAMP:TIM MIN", 0, "0,0,0"},
             {"SAMP:TIM MAX", 1000000, "0,1000000,2000000"},
             {"*RST", 1000, "0,1000,2000"},
         }) {
        CAPTURE(c.Setting);
        Bench bench;
        CheckRow(bench.Session, {c.Setting + ";:ACQ:POIN 3;:INIT;:SAMP:TIM 0.5", "", {}});
        CHECK(bench.Device.Settings().IntervalUs == c.IntervalUs);
        bench.Device.Tick(3);
        CheckRow(bench.Session, {"FETC:TIM?", c.Times, {}});
    }
    // The intervals passed over: counted for the run, from 0 at each start.
    Bench bench;
    CheckRow(bench.Session, {"SAMP:TIM:SKIP?", "0", {}});
    bench.Session.Execute("SAMP:TIM 100 US;:ACQ:POIN 4;:INIT");
    bench.Device.Tick();
    bench.Device.PassOver(3);
    bench.Device.Tick();
    CheckRow(bench.Session, {"SAMP:TIM:SKIP?;:FETC:TIM?", "3;0,400", {}});
    bench.Device.PassOver(2);
    bench.Device.Tick(2);
    CheckRow(bench.Session, {"SAMPLE:TIMER:SKIPPED?;:ACQ:COUN?;:FETC:TIM?", "5;4;0,400,700,800", {}});
    CheckRow(bench.Session, {"SAMP:TIM:SKIP? 1", "", {TooMany}});
    CheckRow(bench.Session, {"INIT;:SAMP:TIM:SKIP?", "0", {}});
}
