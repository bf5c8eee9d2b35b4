// Link, Unlink and Detect through the commands, against the simulated device,
// libraries that lack an export, and no library at all.
#include "DeviceLink.h"
#include "Support.h"

#include <doctest/doctest.h>

#include <string>
#include <vector>

using namespace testing;

namespace {

// The code the system gives when no file of the library's name is found.
#ifdef _WIN32
const std::string NotFound = "126";
#else
// ENOENT, kept as text because it is spliced into the expected status sentence.
const std::string NotFound = "2";
#endif

// Puts the simulator in place for each test case. The link itself is shared state outside the
// fixture, so a case that leaves it bound would hand it to the next one.
struct LinkFixture {
    SimulatedDevice Device;
    FakeForm Form;

    LinkFixture() { InstallLibrary(SimulatorFile()); }
    ~LinkFixture()
    {
        // Form is still alive here, as members go only after this body. The link is dropped before
        // the library's file is removed.
        core::UnlinkButtonClick(Form);
        RemoveLibrary();
    }
    void Run(const std::vector<std::string> &controls)
    {
        for (const std::string &control : controls) {
            Form.Click(control);
            // Checked after each click, so a half-bound link in the middle of a sequence is caught
            // too. REQUIRE ends the case, since later clicks would run on a broken link.
            REQUIRE(LinkIsConsistent());
        }
    }
};

} // namespace

TEST_CASE_FIXTURE(LinkFixture, "Link, Unlink and Detect report one sentence and keep the link consistent")
{
    // The settings go to the device and the controls to Run; the other fields are what must hold
    // after the last click.
    struct Row {
        const char *name;
        std::vector<std::pair<std::string, std::string>> settings;
        std::vector<std::string> controls;
        std::string status;
        std::string label;
        bool linked;
        KavroDeviceIndex index;
        std::vector<std::string> log;
    };
    // Large values show that numbers are printed unsigned: 4294967293 would read -3 as a signed
    // 32-bit number, and 2147483648 would turn negative. An empty log is a check as well: Link
    // alone, or a refused Detect, must not call the device.
    const Row rows[] = {
        {"Unlink right after start changes nothing", {}, {"Unlink"}, "Unlinked.", "", false, device::NoDevice, {}},
        {"Detect before Link is refused", {}, {"Detect"}, "Not linked, can't detect.", "", false, device::NoDevice, {}},
        {"Link binds the three entry points", {}, {"Link"}, "Linked.", "", true, device::NoDevice, {}},
        {"Detect finds device 0", {}, {"Link", "Detect"}, "Detected.", "0", true, 0,
         {"ResolveDeviceIndex 4294967293 -> 0"}},
        {"an index at the top of the range is shown unsigned", {{"device", "4294967293"}}, {"Link", "Detect"},
         "Detected.", "4294967293", true, 4294967293u, {"ResolveDeviceIndex 4294967293 -> 4294967293"}},
        {"no device: the last-error code", {{"device", "none"}}, {"Link", "Detect"}, "Error 19 detecting.", "", true,
         device::NoDevice, {"ResolveDeviceIndex 4294967293 -> 4294967295"}},
        {"a large detect error is unsigned", {{"device", "none"}, {"detect_error", "2147483648"}}, {"Link", "Detect"},
         "Error 2147483648 detecting.", "", true, device::NoDevice, {"ResolveDeviceIndex 4294967293 -> 4294967295"}},
        {"a second Link forgets the device", {}, {"Link", "Detect", "Link"}, "Linked.", "", true, device::NoDevice,
         {"ResolveDeviceIndex 4294967293 -> 0"}},
        {"Unlink forgets the device and the library", {}, {"Link", "Detect", "Unlink"}, "Unlinked.", "", false,
         device::NoDevice, {"ResolveDeviceIndex 4294967293 -> 0"}},
        {"Detect after Unlink is refused", {}, {"Link", "Unlink", "Detect"}, "Not linked, can't detect.", "", false,
         device::NoDevice, {}},
    };
    for (const Row &row : rows) {
        INFO(std::string(row.name));
        Form = FakeForm();
        // A new form does not reset the link, so the one left by the previous row is dropped here.
        // This writes "Unlinked." to the new form before the row's own clicks.
        core::UnlinkButtonClick(Form);
        Device.Configure(row.settings);
        Run(row.controls);
        CHECK(Form.Status == row.status);
        CHECK(Form.DetectLabel == row.label);
        CHECK((LibHandle != nullptr) == row.linked);
        CHECK(DeviceIndex == row.index);
        // The whole log is compared, so a second Link that also called the device would show up as
        // an extra entry.
        CHECK(Device.Log() == row.log);
    }
}

// Each recorded form update sets the last-error code to 4321. A Detect that read the code only
// after clearing the label would report "Error 4321 detecting." instead of 19.
TEST_CASE_FIXTURE(LinkFixture, "Detect reports the device's last-error code, whatever the window does meanwhile")
{
    struct Row {
        const char *name;
        std::vector<std::pair<std::string, std::string>> settings;
        std::vector<std::string> controls;
        std::string status;
    };
    const Row rows[] = {
        {"no device", {{"device", "none"}}, {"Link", "Detect"}, "Error 19 detecting."},
        {"no device, a large code", {{"device", "none"}, {"detect_error", "2147483648"}}, {"Link", "Detect"},
         "Error 2147483648 detecting."},
        {"the device gone after a good Detect", {}, {"Link", "Detect", "no device", "Detect"}, "Error 19 detecting."},
    };
    for (const Row &row : rows) {
        INFO(std::string(row.name));
        Form = FakeForm();
        // Set after the reset above, because a new FakeForm does not disturb the code.
        Form.DisturbsLastError = true;
        Device.Configure(row.settings);
        for (const std::string &control : row.controls) {
            // Not a control, and Click would fail on it: this step takes the device away between
            // two Detects.
            if (control == "no device")
                Device.Configure({{"device", "none"}});
            else
                Run({control});
        }
        CHECK(Form.Status == row.status);
        // In the last row the first Detect shows "0", so the second has to clear it.
        CHECK(Form.DetectLabel.empty());
        // Comes after the checks, because Unlink replaces the status they read.
        core::UnlinkButtonClick(Form);
    }
}

TEST_CASE_FIXTURE(LinkFixture, "a refused Detect keeps the index and the label it had")
{
    Run({"Link", "Detect"});
    ResolveProc = nullptr; // as if only this entry point were missing
    // Clicked directly, not through Run, whose consistency check would fail on the link broken on
    // purpose above.
    Form.Click("Detect");
    CHECK(Form.Status == "Not linked, can't detect.");
    // A refusal comes before anything is changed, so the results of the first Detect remain. A
    // Detect that reaches the device and fails clears them, as the next case shows.
    CHECK(Form.DetectLabel == "0");
    CHECK(DeviceIndex == 0);
    core::ReleaseLibrary();
}

TEST_CASE_FIXTURE(LinkFixture, "a failed Detect after a good one loses the device")
{
    Run({"Link", "Detect"});
    Device.Configure({{"device", "none"}});
    // Read's refusal replaces Detect's error sentence, and shows that the lost index also stops
    // later commands.
    Run({"Detect", "Read"});
    CHECK(Form.DetectLabel.empty());
    CHECK(DeviceIndex == device::NoDevice);
    CHECK(Form.Status == "Not detected, can't read.");
}

TEST_CASE_FIXTURE(LinkFixture, "a library that cannot be loaded leaves the link empty")
{
    struct Row {
        const char *name;
        bool directory;
    };
    for (const Row row : {Row{"no file", false}, Row{"a folder of that name", true}}) {
        INFO(std::string(row.name));
        // Each round starts linked with a device found, so the failing Link has an old handle,
        // index and label to clear.
        Run({"Link", "Detect"});
        if (row.directory)
            InstallDirectoryAsLibrary();
        else
            RemoveLibrary();
        Run({"Link"});
        CHECK(LinkIsEmpty());
        CHECK(DeviceIndex == device::NoDevice);
        CHECK(Form.DetectLabel.empty());
        // The exact code is checked only for the absent file; for a folder it is enough that the
        // sentence starts with "Error ".
        if (!row.directory)
            CHECK(Form.Status == "Error " + NotFound + " loading library.");
        else
            CHECK(Form.Status.rfind("Error ", 0) == 0);
        Run({"Detect"});
        CHECK(Form.Status == "Not linked, can't detect.");
        // Puts the simulator back, or the next round's first Link would fail.
        InstallLibrary(SimulatorFile());
    }
}

TEST_CASE_FIXTURE(LinkFixture, "a library without one of the exports is released and reported")
{
    // One library for each export, so a missing check on any one of the three pointers is noticed.
    for (const char *missing : {"Missing_resolve", "Missing_read", "Missing_write"}) {
        INFO(std::string(missing));
        InstallLibrary(FixtureFile(missing));
        // Empties Events, which must hold this round's Link alone. The link needs no reset, as the
        // round before left it empty.
        Form = FakeForm();
        Form.Click("Link");
        CHECK(LinkIsEmpty());
        CHECK(Form.Status == "Failed to get proc addresses.");
        // Unlink ran in full, through a click, before the sentence replaced its own.
        const std::vector<std::string> expected = {"label ", "click Unlink", "label ", "status Unlinked.",
                                                   "status Failed to get proc addresses."};
        // The first "label " precedes the Unlink click, so it comes from Link itself; the second
        // belongs to Unlink. Comparing the whole list also rules out extra updates.
        CHECK(Form.Events == expected);
        Form.Click("Detect");
        CHECK(Form.Status == "Not linked, can't detect.");
    }
}
