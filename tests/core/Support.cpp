/*
 * Lets tests run the commands with no window and no hardware. A FakeForm stores what the commands
 * set, appends the changes to Events and passes clicks on to the core's handlers. A Simulator
 * writes the control file that steers the loaded library and reads back the log of its calls. The
 * library file beside the test program is swapped separately, and the link checks look at the
 * global handle and entry points. Create the Simulator before the library is loaded, because the
 * control file's path travels through an environment variable.
 */
#include "Support.h"

#include "DeviceLink.h"
#include "Exceptions.h"

#include <doctest/doctest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace testing {
namespace {

fs::path ProgramFolder()
{
    return fs::path(OSTREL_TEST_FOLDER);
}

} // namespace

void SetEnvironment(const char *name, const std::string &value)
{
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

// The code is overwritten after the event is stored, so a command that touches the form before
// reading the device's code finds 4321 instead.
void FakeForm::Record(std::string event)
{
    Events.push_back(std::move(event));
    if (DisturbsLastError) {
#ifdef _WIN32
        SetLastError(DisturbingLastError);
#else
        errno = DisturbingLastError;
#endif
    }
}

void FakeForm::ShowStatus(const std::string &text)
{
    Status = text;
    Record("status " + text);
}

void FakeForm::SetDetectLabel(const std::string &caption)
{
    DetectLabel = caption;
    Record("label " + caption);
}

void FakeForm::SetReadEdit(const std::string &text)
{
    ReadEdit = text;
    Record("read edit " + text);
}

// Fills the same ReadEdit as SetReadEdit; only the event text tells a polled read from a clicked
// one.
void FakeForm::SetPolledReadEdit(const std::string &text)
{
    ReadEdit = text;
    Record("polled read edit " + text);
}

void FakeForm::SetReadCheckChecked(bool checked)
{
    // An unchanged value records nothing and runs no handler. This also stops the recursion when
    // the handler sets the box to the value it now has.
    if (checked == ReadCheck)
        return;
    ReadCheck = checked;
    Record(checked ? "check on" : "check off");
    core::ReadCheckClick(*this);
}

void FakeForm::ClickUnlinkButton()
{
    // Bypasses Record, so the click itself leaves the last-error code alone; what the handler then
    // does to the form may still disturb it.
    Events.push_back("click Unlink");
    core::UnlinkButtonClick(*this);
}

void FakeForm::SetReadTimeEnabled(bool enabled)
{
    if (enabled == ReadTime)
        return;
    // Thrown before ReadTime changes, so a failed start leaves the timer off and no event.
    // Switching off needs no timer and cannot fail here.
    if (enabled && !TimersAvailable)
        throw core::EOutOfResources("Not enough timers available");
    ReadTime = enabled;
    Events.push_back(enabled ? "timer on" : "timer off");
}

void FakeForm::Click(const std::string &control)
{
    if (control == "Link")
        core::LinkButtonClick(*this);
    else if (control == "Unlink")
        core::UnlinkButtonClick(*this);
    else if (control == "Detect")
        core::DetectButtonClick(*this);
    else if (control == "Read")
        core::ReadButtonClick(*this);
    else if (control == "Write")
        core::WriteButtonClick(*this);
    else if (control == "Tick")
        core::ReadTimeTimer(*this);
    else if (control == "Check")
        SetReadCheckChecked(!ReadCheck);
    else
        FAIL("no control named " << control);
}

Simulator::Simulator()
{
    std::random_device random;
    Folder = fs::temp_directory_path() / ("ostrel-core-tests-" + std::to_string(random()));
    fs::create_directories(Folder);
    SetEnvironment("KAVROSIM_CONTROL", (Folder / "control").string());
    Configure();
}

Simulator::~Simulator()
{
    // With an error code, a folder that cannot be deleted does not throw out of the destructor.
    std::error_code ignored;
    fs::remove_all(Folder, ignored);
}

// Replaces the whole file, so settings from an earlier call do not carry over. The log is emptied
// too, and Log then shows only later calls.
void Simulator::Configure(const std::vector<std::pair<std::string, std::string>> &settings)
{
    const fs::path control = Folder / "control";
    {
        // The enclosing block closes the file before its time is set; a write flushed afterwards
        // would replace that time.
        std::ofstream file(control, std::ios::binary | std::ios::trunc);
        file << "log=" << (Folder / "calls.log").string() << '\n';
        for (const auto &[key, value] : settings)
            file << key << '=' << value << '\n';
    }
    // The simulator re-reads the file when its size or modification time
    // changes; two settings of one size can be written within one tick of the
    // file system's clock, so each gets a modification time of its own.
    ++Generation;
    // The first call sets 24 hours after the file clock's epoch, the second 48 hours, and so on.
    fs::last_write_time(control, fs::file_time_type(std::chrono::hours(24 * Generation)));
    ClearLog();
}

std::vector<std::string> Simulator::Log() const
{
    std::ifstream file(Folder / "calls.log", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        if (!line.empty())
            lines.push_back(line.back() == '\r' ? line.substr(0, line.size() - 1) : line);
    return lines;
}

void Simulator::ClearLog()
{
    // Emptied in place rather than deleted, so a library that holds the log open for appending
    // keeps writing to the file that Log reads.
    std::ofstream(Folder / "calls.log", std::ios::binary | std::ios::trunc);
}

void InstallLibrary(const fs::path &source)
{
    // Copied and renamed into place, so a library still mapped from the old file
    // is untouched.
    const fs::path target = ProgramFolder() / KAVRO_LIBRARY_FILE;
    const fs::path staging = target.string() + ".staging";
    // A staging file left by an interrupted run would make copy_file fail.
    fs::remove(staging);
    fs::copy_file(source, staging);
    // Runs only after the copy has succeeded, so a missing source throws while the old library is
    // still in place. It also clears away a folder of that name, which a file cannot be renamed
    // over.
    RemoveLibrary();
    fs::rename(staging, target);
}

void RemoveLibrary()
{
    // Windows refuses to delete a library that is still loaded, but lets it be
    // moved aside under another name; what was moved aside is deleted once it
    // no longer is loaded. On Linux the move and the deletion both succeed.
    const fs::path folder = ProgramFolder();
    const fs::path target = folder / KAVRO_LIBRARY_FILE;
    static std::mt19937 names(std::random_device{}());
    std::error_code ignored;
    // Anything but a regular file is deleted outright: a folder with its contents, or nothing at
    // all, which is no error.
    if (fs::is_regular_file(target))
        fs::rename(target, folder / (std::string(KAVRO_LIBRARY_FILE) + ".removed-" + std::to_string(names())));
    else
        fs::remove_all(target);
    // Also picks up files moved aside by earlier calls; one that still cannot be deleted waits for
    // the next call.
    for (const fs::directory_entry &entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(std::string(KAVRO_LIBRARY_FILE) + ".removed-"))
            fs::remove(entry.path(), ignored);
}

fs::path SimulatorFile()
{
    return fs::path(OSTREL_SIMULATOR_FILE);
}

fs::path FixtureFile(const std::string &name)
{
    return fs::path(OSTREL_FIXTURE_FOLDER) / (name + OSTREL_FIXTURE_SUFFIX);
}

bool LinkIsConsistent()
{
    const bool bound = ResolveProc && ReadAllProc && WriteAllProc;
    const bool empty = !ResolveProc && !ReadAllProc && !WriteAllProc;
    // A handle with only two of the three entry points is neither bound nor empty, so it fails.
    return (bound && LibHandle) || (empty && !LibHandle);
}

bool LinkIsEmpty()
{
    return !LibHandle && !ResolveProc && !ReadAllProc && !WriteAllProc;
}

} // namespace testing
