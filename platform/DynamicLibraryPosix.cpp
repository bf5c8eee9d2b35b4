#include "DynamicLibrary.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Maps a loader message ("...: cannot open shared object file: No such file or
// directory") to the error code its text ends with, or ENOEXEC.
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

// The folder of the running executable ("" for the root folder), or nothing
// when the system does not tell.
std::optional<std::string> ExecutableFolder()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0 || path[0] != '/')
        return std::nullopt;
    const std::string_view executable(path, std::size_t(length));
    return std::string(executable.substr(0, executable.rfind('/')));
}

} // namespace

void RemoveWorkingDirectoryFromLibrarySearch()
{
    // Nothing to do: the loader here never searches the working directory by
    // itself, and LoadLibrary adds only the executable's folder.
}

ModuleHandle LoadLibrary(const char *fileName)
{
    // The executable's folder comes first. Its RUNPATH ($ORIGIN) says the same,
    // but dlopen applies the RUNPATH of whichever object calls it, and tools that
    // intercept dlopen (the sanitizers) call it from their own library; so the
    // folder is tried here by name. A file found there is the one loaded, or the
    // one whose failure is reported, as the loader's own search would do.
    // Without the folder this step is skipped.
    std::string path = fileName;
    if (!std::strchr(fileName, '/')) {
        if (const std::optional<std::string> folder = ExecutableFolder()) {
            const std::string beside = *folder + '/' + fileName;
            struct stat status;
            if (::stat(beside.c_str(), &status) == 0)
                path = beside;
        }
    }
    ModuleHandle module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module)
        return module;

    const std::string_view message = dlerror();
    int code = LoaderErrorCode(message.data());
    // The loader says "No such file or directory" also of a file it opened but
    // that was built for another machine. When the message names the very file
    // found (not a library it depends on), the file is there: not a library.
    if (code == ENOENT && path.find('/') != std::string::npos && message.starts_with(path + ": ")
        && ::access(path.c_str(), F_OK) == 0)
        code = ENOEXEC;
    errno = code;
    return nullptr;
}

void *GetProcAddress(ModuleHandle module, const char *exportName)
{
    // dlsym on a handle also searches the libraries that library depends on; an
    // export found in one of those is not the library's own.
    void *address = dlsym(module, exportName);
    if (!address)
        return nullptr;
    link_map *library = nullptr;
    link_map *holder = nullptr;
    Dl_info symbol;
    if (dlinfo(module, RTLD_DI_LINKMAP, &library) != 0
        || !dladdr1(address, &symbol, reinterpret_cast<void **>(&holder), RTLD_DL_LINKMAP) || holder != library)
        return nullptr;
    return address;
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
