#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
// doctest's own crash handlers would be put in and taken out around every test
// case, taking the program's handler of faults in library calls with them.
#define DOCTEST_CONFIG_NO_POSIX_SIGNALS
#include <doctest/doctest.h>
