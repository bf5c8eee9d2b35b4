// What the core's tests stand on: a form that records what the commands do to
// it, the simulated device driven through its control file, and the folder
// beside the test program where Link finds the library it is given (the last
// two from tests/support/).
#pragma once

#include "LibraryPlace.h"
#include "MainForm.h"
#include "SimulatedDevice.h"

#include <filesystem>
#include <string>
#include <vector>

namespace testing {

// A window with nothing but the state the commands touch. Every change is also
// written to Events in order ("status Linked.", "label 0", "check off", ...),
// so a test sees what ran before what.
class FakeForm final : public core::Form {
public:
    std::string Status;
    std::string DetectLabel;
    std::string ReadEdit;
    std::string WriteEdit = "0000";
    bool ReadCheck = false;
    bool ReadTime = false;
    bool TimersAvailable = true;
    // Every change to the form leaves a last-error code of its own behind, as
    // a real window's update may (a repaint, an accessibility client).
    bool DisturbsLastError = false;
    std::vector<std::string> Events;

    void ShowStatus(const std::string &text) override;
    void SetDetectLabel(const std::string &caption) override;
    void SetReadEdit(const std::string &text) override;
    void SetPolledReadEdit(const std::string &text) override;
    std::string WriteEditText() const override { return WriteEdit; }
    bool ReadCheckChecked() const override { return ReadCheck; }
    void SetReadCheckChecked(bool checked) override;
    void ClickUnlinkButton() override;
    void SetReadTimeEnabled(bool enabled) override;

    // A click on a control: what the window's event dispatch does.
    void Click(const std::string &control);

private:
    void Record(std::string event);
};

// The last-error code a disturbing form leaves behind.
constexpr unsigned DisturbingLastError = 4321;

// The simulated device and the library's place, shared with the windows' suites.
using testsupport::InstallDirectoryAsLibrary;
using testsupport::InstallLibrary;
using testsupport::RemoveLibrary;
using testsupport::SetEnvironment;
using testsupport::SimulatedDevice;

// The simulated library and a broken library of the fixtures, by name
// ("Faulting"), as this system names a library.
std::filesystem::path SimulatorFile();
std::filesystem::path FixtureFile(const std::string &name);

// The three entry points are all bound to a loaded library or all null.
bool LinkIsConsistent();
bool LinkIsEmpty();

} // namespace testing
