#include "DynamicLibrary.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <string_view>

namespace platform {

int LoaderErrorCode(const char *message)
{
    // The loader reports why it failed only as text; the system's error texts are
    // the way back to a code. Anything not ending in one (an invalid ELF header,
    // a wrong ELF class or machine, a missing symbol version) means the file is
    // there but is no library this process can load.
    const std::string_view text = message ? message : "";
    for (int code = 1; code < 256; ++code) {
        const std::string_view reason = std::strerror(code);
        if (reason.starts_with("Unknown error"))
            continue;
        if (text.size() > reason.size() && text.ends_with(reason)
            && text.substr(0, text.size() - reason.size()).ends_with(": "))
            return code;
    }
    return ENOEXEC;
}

ModuleHandle LoadLibrary(const char *fileName)
{
    // dlopen searches with the RUNPATH of the object that calls it: this function
    // is linked into the executable, so the executable's own search applies.
    ModuleHandle module = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (!module)
        errno = LoaderErrorCode(dlerror());
    return module;
}

void *GetProcAddress(ModuleHandle module, const char *exportName)
{
    return dlsym(module, exportName);
}

bool FreeLibrary(ModuleHandle module)
{
    return dlclose(module) == 0;
}

std::uint32_t GetLastError()
{
    return static_cast<std::uint32_t>(errno);
}

} // namespace platform
