// The device library as Windows finds, loads and calls it, through the core's
// device link: what a Link gives for each thing that may stand where the
// library should be, where the search looks (and where it must not), the
// __stdcall boundary on 32-bit, and the simulated library's settings, control
// file, log and last-error code.
//
// The suite runs in a folder of its own; each case puts its library there, in
// the working directory or in a folder on PATH, and takes it away again.
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include "DeviceLink.h"
#include "DynamicLibrary.h"
#include "LibraryPlace.h"

#include <windows.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace {

// The library put in place, taken away, or a folder of its name (tests/support/).
using testsupport::InstallDirectoryAsLibrary;
using testsupport::InstallLibrary;
using testsupport::RemoveLibrary;

std::string ProgramFolder()
{
    return testsupport::ProgramFolder().string();
}

std::string Fixture(const std::string &name)
{
    return std::string(OSTREL_FIXTURE_DIR) + '/' + name;
}

std::string Simulator()
{
    return OSTREL_SIMULATOR_FILE;
}

// A folder beside the suite, created when missing.
std::string Folder(const std::string &name)
{
    const std::string path = ProgramFolder() + '\\' + name;
    CreateDirectoryA(path.c_str(), nullptr);
    return path;
}

void Remove(const std::string &path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveDirectoryA(path.c_str());
    else
        DeleteFileA(path.c_str());
}

void WriteText(const std::string &path, const std::string &text)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    REQUIRE(file);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

std::string ReadText(const std::string &path)
{
    std::string text;
    if (FILE *file = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        for (size_t length; (length = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
            text.append(chunk, length);
        std::fclose(file);
    }
    return text;
}

std::string Environment(const char *name)
{
    char value[32767];
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    return std::string(value, length < sizeof value ? length : 0);
}

// The place of one case: no library anywhere the search looks but where the
// case puts one; PATH holds only the system's folders (and what the case adds);
// the working directory is a folder of the suite's. Everything is put back and
// the library released afterwards.
struct Scene {
    const std::string beside = ProgramFolder();
    const std::string workingDirectory = Folder("working-directory");
    const std::string onPath = Folder("on-path");
    const std::string savedPath = Environment("PATH");
    std::string savedDirectory;

    Scene()
    {
        Clean();
        char system[MAX_PATH], windows[MAX_PATH];
        GetSystemDirectoryA(system, MAX_PATH);
        GetWindowsDirectoryA(windows, MAX_PATH);
        SetEnvironmentVariableA("PATH", (std::string(system) + ';' + windows).c_str());
        char current[MAX_PATH];
        savedDirectory.assign(current, GetCurrentDirectoryA(MAX_PATH, current));
        SetCurrentDirectoryA(workingDirectory.c_str());
    }

    ~Scene()
    {
        core::ReleaseLibrary();
        core::ForgetDevice();
        SetCurrentDirectoryA(savedDirectory.c_str());
        SetEnvironmentVariableA("PATH", savedPath.c_str());
        for (const char *name : {"KAVROSIM_DEVICE", "KAVROSIM_DETECT_ERROR", "KAVROSIM_CONTROL", "KAVROSIM_LOG",
                                 "KAVROSIM_INPUTS"})
            SetEnvironmentVariableA(name, nullptr);
        try {
            Clean();
        } catch (const std::exception &) {
            // What is left fails the next scene's Clean, named.
        }
    }

    void AddToPath(const std::string &folder)
    {
        SetEnvironmentVariableA("PATH", (folder + ';' + Environment("PATH")).c_str());
    }

    void Clean()
    {
        for (const std::string &folder : {beside, workingDirectory, onPath})
            RemoveLibrary(folder);
    }
};

struct Bound {
    bool resolve, readAll, writeAll;
};

Bound Found()
{
    return {ResolveProc != nullptr, ReadAllProc != nullptr, WriteAllProc != nullptr};
}

} // namespace

TEST_CASE("Link: what stands where the library should be")
{
    struct Row {
        std::string name;
        std::function<void(Scene &)> arrange;
        std::string sentence;
        core::LinkResult result;
        Bound found; // the entry points bound after the Link
    };
    const std::vector<Row> rows = {
        {"no file anywhere", [](Scene &) {}, "Error 126 loading library.", core::LinkResult::NotLoaded,
         {false, false, false}},
        {"a directory named KavroUSB.dll",
         [](Scene &scene) { InstallDirectoryAsLibrary(scene.beside); },
         "Error 5 loading library.", core::LinkResult::NotLoaded, {false, false, false}},
        {"a text file", [](Scene &scene) { InstallLibrary(Fixture("NotALibrary.txt"), scene.beside); },
         "Error 193 loading library.", core::LinkResult::NotLoaded, {false, false, false}},
        {"a library of the other architecture",
         [](Scene &scene) { InstallLibrary(Fixture("OtherArchitecture.dll"), scene.beside); },
         "Error 193 loading library.", core::LinkResult::NotLoaded, {false, false, false}},
        {"ResolveDeviceIndex missing",
         [](Scene &scene) { InstallLibrary(Fixture("Missing_resolve.dll"), scene.beside); },
         "Failed to get proc addresses.", core::LinkResult::ExportsMissing, {false, true, true}},
        {"DIO_ReadAll missing", [](Scene &scene) { InstallLibrary(Fixture("Missing_read.dll"), scene.beside); },
         "Failed to get proc addresses.", core::LinkResult::ExportsMissing, {true, false, true}},
        {"DIO_WriteAll missing", [](Scene &scene) { InstallLibrary(Fixture("Missing_write.dll"), scene.beside); },
         "Failed to get proc addresses.", core::LinkResult::ExportsMissing, {true, true, false}},
        {"only decorated names (_ResolveDeviceIndex@4)",
         [](Scene &scene) { InstallLibrary(Fixture("Decorated.dll"), scene.beside); }, "Failed to get proc addresses.",
         core::LinkResult::ExportsMissing, {false, false, false}},
        {"in the working directory only", [](Scene &scene) { InstallLibrary(Simulator(), scene.workingDirectory); },
         "Error 126 loading library.", core::LinkResult::NotLoaded, {false, false, false}},
        {"beside the program", [](Scene &scene) { InstallLibrary(Simulator(), scene.beside); }, "Linked.",
         core::LinkResult::Linked, {true, true, true}},
        {"in a folder on PATH",
         [](Scene &scene) {
             InstallLibrary(Simulator(), scene.onPath);
             scene.AddToPath(scene.onPath);
         },
         "Linked.", core::LinkResult::Linked, {true, true, true}},
    };
    for (const Row &row : rows) {
        INFO(row.name);
        Scene scene;
        row.arrange(scene);
        const core::LinkOutcome outcome = core::LoadAndBind();
        CHECK(outcome.Sentence == row.sentence);
        CHECK(outcome.Result == row.result);
        CHECK((LibHandle != nullptr) == (row.result != core::LinkResult::NotLoaded));
        const Bound found = Found();
        CHECK(found.resolve == row.found.resolve);
        CHECK(found.readAll == row.found.readAll);
        CHECK(found.writeAll == row.found.writeAll);
    }
}

TEST_CASE("the working directory is out of the search only because the program takes it out")
{
    // Without the start-up call Windows would load the planted file: the case
    // above shows the call at work, not a search that never looks there.
    Scene scene;
    InstallLibrary(Simulator(), scene.workingDirectory);
    SetDllDirectoryW(nullptr);
    const core::LinkOutcome planted = core::LoadAndBind();
    core::ReleaseLibrary();
    platform::RemoveWorkingDirectoryFromLibrarySearch();
    CHECK(planted.Sentence == "Linked.");
    CHECK(core::LoadAndBind().Sentence == "Error 126 loading library.");
}

TEST_CASE("the simulated library: settings at load, control file, log, last-error code")
{
    Scene scene;
    InstallLibrary(Simulator(), scene.beside);
    const std::string log = Folder("simulator") + "\\calls.log";
    const std::string control = Folder("simulator") + "\\control.txt";
    Remove(log);
    Remove(control);

    SUBCASE("a Link, Detect, Write and Read, each logged as on every system")
    {
        SetEnvironmentVariableA("KAVROSIM_LOG", log.c_str());
        REQUIRE(core::LoadAndBind().Sentence == "Linked.");
        CHECK(core::DetectDevice().Sentence == "Detected.");
        CHECK(core::WritePort(0x12AB).Sentence == "Write OK.");
        const core::PortReading reading = core::ReadPort();
        CHECK(reading.Sentence == "Read OK.");
        CHECK(core::PortText(reading.Words) == "12AB 12AB");
        CHECK(ReadText(log)
              == "ResolveDeviceIndex 4294967293 -> 0\n"
                 "DIO_WriteAll 0 12AB 12AB -> 0\n"
                 "DIO_ReadAll 0 -> 0 12AB 12AB\n");
    }

    SUBCASE("no device: the reason reaches the program through SetLastError")
    {
        SetEnvironmentVariableA("KAVROSIM_DEVICE", "none");
        SetEnvironmentVariableA("KAVROSIM_DETECT_ERROR", "1167");
        REQUIRE(core::LoadAndBind().Sentence == "Linked.");
        CHECK(core::DetectDevice().Sentence == "Error 1167 detecting.");
        CHECK(DeviceIndex == device::NoDevice);
    }

    SUBCASE("a successful call leaves the caller's last-error code alone")
    {
        REQUIRE(core::LoadAndBind().Sentence == "Linked.");
        REQUIRE(core::DetectDevice().Sentence == "Detected.");
        KavroPortBuffer buffer{};
        SetLastError(4321);
        CHECK(ReadAllProc(DeviceIndex, &buffer) == 0);
        CHECK(GetLastError() == 4321);
    }

    SUBCASE("the control file is read again when it changes")
    {
        SetEnvironmentVariableA("KAVROSIM_CONTROL", control.c_str());
        SetEnvironmentVariableA("KAVROSIM_INPUTS", "0001 0002");
        REQUIRE(core::LoadAndBind().Sentence == "Linked.");
        REQUIRE(core::DetectDevice().Sentence == "Detected.");
        CHECK(core::PortText(core::ReadPort().Words) == "0001 0002");
        WriteText(control, "read_error = 5\r\n");
        CHECK(core::ReadPort().Sentence == "Error 5 reading.");
        WriteText(control, "inputs=BEEF 00C0\n# a comment\n");
        CHECK(core::PortText(core::ReadPort().Words) == "BEEF 00C0");
        Remove(control);
        CHECK(core::PortText(core::ReadPort().Words) == "0001 0002");
    }
}

#if defined(__i386__)
TEST_CASE("a 32-bit library built with the C convention reads and writes correctly")
{
    // Each call leaves its arguments on the stack; without the stack pointer put
    // back after every call, the program's own frame is shifted by the first.
    Scene scene;
    InstallLibrary(Fixture("CConvention.dll"), scene.beside);
    REQUIRE(core::LoadAndBind().Sentence == "Linked.");
    REQUIRE(core::DetectDevice().Sentence == "Detected.");
    CHECK(DeviceIndex == 0);
    for (unsigned value : {0x0000u, 0x1234u, 0xFFFFu, 0xA5C3u}) {
        CAPTURE(value);
        for (int repeat = 0; repeat < 1000; ++repeat) {
            REQUIRE(core::WritePort(static_cast<std::uint16_t>(value)).Sentence == "Write OK.");
            const core::PortReading reading = core::ReadPort();
            REQUIRE(reading.Sentence == "Read OK.");
            REQUIRE(reading.Words.Words[0] == value);
            REQUIRE(reading.Words.Words[1] == value);
        }
    }
    CHECK(core::DetectDevice().Sentence == "Detected.");
}
#endif

int main(int argc, char **argv)
{
    // As the program does at start-up, before anything is loaded.
    platform::RemoveWorkingDirectoryFromLibrarySearch();
    doctest::Context context(argc, argv);
    return context.run();
}
