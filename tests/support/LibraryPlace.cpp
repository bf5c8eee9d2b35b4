#include "LibraryPlace.h"

#include "KavroUSB.h"

#include <random>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace testsupport {

fs::path ProgramFolder()
{
#ifdef _WIN32
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH)
        throw std::runtime_error("cannot tell the program's own file");
    return fs::path(std::wstring(path, length)).parent_path();
#else
    return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

fs::path InstalledLibraryPath(const fs::path &folder)
{
    return folder / KAVRO_LIBRARY_FILE;
}

void InstallLibrary(const fs::path &source, const fs::path &folder)
{
    fs::create_directories(folder);
    const fs::path target = InstalledLibraryPath(folder);
    const fs::path staging = target.string() + ".staging";
    fs::remove(staging);
    fs::copy_file(source, staging);
    RemoveLibrary(folder);
    fs::rename(staging, target);
}

void InstallDirectoryAsLibrary(const fs::path &folder)
{
    RemoveLibrary(folder);
    fs::create_directory(InstalledLibraryPath(folder));
}

void RemoveLibrary(const fs::path &folder)
{
    // Windows refuses to delete a library that is still loaded, but lets it be
    // moved aside under another name; what was moved aside is deleted once it
    // no longer is loaded. On Linux the move and the deletion both succeed.
    const fs::path target = InstalledLibraryPath(folder);
    const std::string removed = std::string(KAVRO_LIBRARY_FILE) + ".removed-";
    static std::mt19937 names(std::random_device{}());
    if (fs::is_regular_file(target))
        fs::rename(target, folder / (removed + std::to_string(names())));
    else
        fs::remove_all(target);
    std::error_code ignored;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(removed))
            fs::remove(entry.path(), ignored);
}

} // namespace testsupport
