#include "DynamicLibrary.h"

#include <windows.h>

// <windows.h> makes LoadLibrary a macro for LoadLibraryA or LoadLibraryW; the
// function defined here keeps its own name.
#undef LoadLibrary

namespace platform {

void RemoveWorkingDirectoryFromLibrarySearch()
{
    // By default Windows looks for a library in the current working directory
    // too, after the system folders and before PATH. A program started from a
    // folder that someone else can write to (a download folder, a network
    // share, the folder of a document opened with it) would then load a
    // KavroUSB.dll planted there and run its code.
    //
    // A DLL directory takes the place of the working directory in the search.
    // The usual one is the empty string; but Wine takes that for "back to the
    // default" and goes on searching the working directory. The system folder
    // has the same effect everywhere: the working directory is out, and the
    // search is otherwise what it was (the program's folder, the system
    // folders, PATH), with the system folder merely looked at once more.
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    SetDllDirectoryW(length > 0 && length < MAX_PATH ? system : L"");
}

ModuleHandle LoadLibrary(const char *fileName)
{
    // A file that is no valid library (or lacks a library it needs) would make
    // Windows stop with a system error box of its own; the program reports the
    // failure itself, in the status line, so the boxes are off for this call.
    DWORD previousMode = 0;
    const bool modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
    const HMODULE module = ::LoadLibraryA(fileName);
    const DWORD error = ::GetLastError();
    if (modeSet)
        SetThreadErrorMode(previousMode, nullptr);
    SetLastError(error);
    return module;
}

void *GetProcAddress(ModuleHandle module, const char *exportName)
{
    return reinterpret_cast<void *>(::GetProcAddress(static_cast<HMODULE>(module), exportName));
}

bool FreeLibrary(ModuleHandle module)
{
    return ::FreeLibrary(static_cast<HMODULE>(module)) != 0;
}

std::uint32_t GetLastError()
{
    return ::GetLastError();
}

} // namespace platform
