/*
 * Plays the window in memory: setters store a value and append a line to Events, while Click
 * passes a control's name to the core's handler, which calls back into the same form. Changing the
 * read check or clicking Unlink inside a handler runs another handler at once, so Events shows the
 * nested order. The free functions give library paths and test the link's shared pointers.
 */
#include "Support.h"

#include "DeviceLink.h"
#include "Exceptions.h"

#include <doctest/doctest.h>

#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace testing {

void FakeForm::Record(std::string event)
{
    // Stored first, since push_back may allocate and so change the code that Record has to leave
    // behind.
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

void FakeForm::SetPolledReadEdit(const std::string &text)
{
    ReadEdit = text;
    Record("polled read edit " + text);
}

void FakeForm::SetReadCheckChecked(bool checked)
{
    // An unchanged value records nothing and runs no handler; a changed one is stored before the
    // handler runs.
    if (checked == ReadCheck)
        return;
    ReadCheck = checked;
    Record(checked ? "check on" : "check off");
    core::ReadCheckClick(*this);
}

void FakeForm::ClickUnlinkButton()
{
    // Bypasses Record, so the click itself leaves the last-error code alone.
    Events.push_back("click Unlink");
    core::UnlinkButtonClick(*this);
}

void FakeForm::SetReadTimeEnabled(bool enabled)
{
    if (enabled == ReadTime)
        return;
    // Thrown before the state changes, so ReadTime stays false and no event is written.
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
    // With two of the three pointers set both flags are false, so a partial binding fails whatever
    // LibHandle holds.
    const bool bound = ResolveProc && ReadAllProc && WriteAllProc;
    const bool empty = !ResolveProc && !ReadAllProc && !WriteAllProc;
    return (bound && LibHandle) || (empty && !LibHandle);
}

bool LinkIsEmpty()
{
    return !LibHandle && !ResolveProc && !ReadAllProc && !WriteAllProc;
}

} // namespace testing
