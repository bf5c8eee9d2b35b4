// Loading a dynamic library by file name and binding its exports, with the
// reason for a failure kept in the thread's last-error code, as the device link
// needs it. Built on dlopen; the last-error code is errno.
#pragma once

#include <cstdint>

namespace platform {

using ModuleHandle = void *;

// Loads the library by bare file name: from the executable's own folder when a
// file of that name is there, otherwise through the system's ordinary search
// (LD_LIBRARY_PATH, the cache and the system folders; never the current working
// directory unless that search names it).
// Returns null on failure with errno set to the loader's reason: ENOENT when no
// file was found, ENOEXEC when a file was found that is not a loadable library,
// otherwise the code whose text ends the loader's message.
ModuleHandle LoadLibrary(const char *fileName);

// The address of the named export of the library itself, or null when the
// library has none (an export of a library it depends on does not count).
void *GetProcAddress(ModuleHandle module, const char *exportName);

// Releases a library loaded by LoadLibrary; its exports become unusable.
bool FreeLibrary(ModuleHandle module);

// The calling thread's last-error code.
std::uint32_t GetLastError();

} // namespace platform
