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
