// What the process holds right now: the figures a leak would show.
#pragma once

namespace testing {

// How many copies of the device library (files named like it) are mapped into
// this process: 0 after a release, 1 while linked.
int LoadedLibraryCopies();

// How many mappings (lines of /proc/self/maps) name the device library.
int LibraryMappings();

int OpenDescriptors();

// Resident memory, in KiB.
long ResidentKiB();

} // namespace testing
