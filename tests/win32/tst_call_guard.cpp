// The 32-bit call of an entry point against a library whose entry points change
// every x87 and SSE register, as both conventions allow. The suite is built at
// -O2 once with x87 and once with SSE arithmetic, where the compiler keeps the
// value below in a register across each call unless the call tells it that
// the register changes.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>

#include "EntryPointCall.h"
#include "KavroUSB.h"

#include <windows.h>

namespace {

// Known only at run time, so the arithmetic below happens in registers.
volatile double Seed = 1.0;

} // namespace

TEST_CASE("a value held in a floating-point register across entry-point calls keeps its value")
{
    HMODULE library = LoadLibraryA(OSTREL_CLOBBERING_LIBRARY);
    REQUIRE(library);
    const auto resolve = reinterpret_cast<ResolveDeviceIndexProc>(
        reinterpret_cast<void *>(GetProcAddress(library, KAVRO_RESOLVE_EXPORT)));
    REQUIRE(bool(resolve));

    // Doubled around each call; the call's result (0) feeds the sum, so nothing
    // is computed ahead of it.
    double power = Seed;
    for (int round = 0; round < 8; ++round)
        power = power * 2 + platform::CallEntryPoint(resolve, KAVRO_ONLY_DEVICE);
    CHECK(power == 256.0);
    FreeLibrary(library);
}
