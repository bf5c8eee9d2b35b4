// The library's place (tests/support/LibraryPlace.h) in Qt's terms: the folder
// beside the test executable, which its RUNPATH ($ORIGIN) searches first; a
// suite puts the library it wants there under the device library's file name,
// as a user would put a library beside the program. Errors fail the running
// test.
#pragma once

#include <QString>

namespace testing {

QString InstalledLibraryPath();

// Puts a copy of the file at `source` in place as KavroUSB.dll (or in the
// folder given). The copy is renamed into place, so a library still mapped
// from the old file is untouched.
void InstallLibrary(const QString &source, const QString &folder = {});
// Puts a directory named KavroUSB.dll in place.
void InstallDirectoryAsLibrary();
void RemoveLibrary();

QString SimulatorFile();
// A file built for the tests in the fixtures folder, e.g. "MissingWrite.so".
QString FixtureFile(const QString &name);

} // namespace testing
