// Runs a step of the shared test support (tests/support/), which throws on
// error, and turns its error into a failure of the running test.
#pragma once

#include <QTest>
#include <exception>

namespace testing {

template <typename Step> void Checked(Step step)
{
    try {
        step();
    } catch (const std::exception &error) {
        QFAIL(error.what());
    }
}

} // namespace testing
