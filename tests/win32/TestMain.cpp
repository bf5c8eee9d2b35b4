// The suites start as the program does: the working directory out of the
// library search, per-monitor DPI awareness, the common controls.
#define DOCTEST_CONFIG_IMPLEMENT
#include "Application.h"
#include "DynamicLibrary.h"

#include <doctest/doctest.h>

int main(int argc, char **argv)
{
    platform::RemoveWorkingDirectoryFromLibrarySearch();
    winapp::InitPlatform();
    doctest::Context context(argc, argv);
    return context.run();
}
