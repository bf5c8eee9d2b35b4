// The place where the program looks for the device library first: the folder
// of the running executable, where a user puts KavroUSB.dll beside the
// program. A suite puts there the library each case wants (the simulator, a
// broken fixture, a text file, a folder of that name) or takes it away. Every
// failure throws std::runtime_error (or std::filesystem::filesystem_error)
// naming the file.
#pragma once

#include <filesystem>

namespace testsupport {

// The folder of the running executable.
std::filesystem::path ProgramFolder();
// KavroUSB.dll in that folder (or in the one given).
std::filesystem::path InstalledLibraryPath(const std::filesystem::path &folder = ProgramFolder());

// Puts a copy of the file at `source` in place as KavroUSB.dll, making the
// folder if it is missing. The copy is renamed into place, so a library still
// mapped from the old file is untouched.
void InstallLibrary(const std::filesystem::path &source, const std::filesystem::path &folder = ProgramFolder());
// Puts an empty folder named KavroUSB.dll in place.
void InstallDirectoryAsLibrary(const std::filesystem::path &folder = ProgramFolder());
// Takes away whatever stands as KavroUSB.dll, even a library that is loaded.
void RemoveLibrary(const std::filesystem::path &folder = ProgramFolder());

} // namespace testsupport
