// Loading a dynamic library by file name and binding its exports, with the
// reason for a failure kept in the thread's last-error code, as the device link
// needs it. On Windows these are the system's own calls; elsewhere they are
// built on dlopen, and the last-error code is errno.
#pragma once

#include <cstdint>

namespace platform {

using ModuleHandle = void *;

// Takes the current working directory out of the library search for the rest of
// the process. Called once at start-up, before anything is loaded.
void RemoveWorkingDirectoryFromLibrarySearch();

// Loads the library by bare file name.
// Windows: the system's ordinary search (the program's folder, the system
// folders, PATH), without the working directory once it has been removed; on
// failure the last-error code is Windows' own (126 no file found, 193 a file
// that is not a library for this architecture, ...).
// Elsewhere: from the executable's own folder when a file of that name is there,
// otherwise through the system's ordinary search (LD_LIBRARY_PATH, the cache and
// the system folders; never the current working directory unless that search
// names it). On failure errno is the loader's reason: ENOENT when no file was
// found, ENOEXEC when a file was found that is not a loadable library, otherwise
// the code whose text ends the loader's message.
ModuleHandle LoadLibrary(const char *fileName);

// The address of the library's own export of exactly this name, or null when
// the library has none (an export of a library it depends on does not count).
void *GetProcAddress(ModuleHandle module, const char *exportName);

// Releases a library loaded by LoadLibrary; its exports become unusable.
bool FreeLibrary(ModuleHandle module);

// The calling thread's last-error code.
std::uint32_t GetLastError();

} // namespace platform
