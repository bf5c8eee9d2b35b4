// Read, Write and continuous read through the commands: the words shown and
// sent, the refusals in their order, the device's error codes, and how a tick
// stops the polling.
#include "DeviceLink.h"
#include "Exceptions.h"
#include "Support.h"

#include <doctest/doctest.h>

#include <string>
#include <vector>

using namespace testing;

namespace {

// Clicks the buttons of a fake window joined to a simulated device, then compares the status, the
// boxes and, in several cases, the device's log with expected results. Start brings the link to a
// named state and clears the log last, so that the log holds only calls made after it. The link is
// not kept in the form, since WritePortWords reaches it without one. A fresh form alone would
// therefore leave the last row's link standing, so Start unlinks first, and the destructor unlinks
// before it removes the library.
struct PortFixture {
    SimulatedDevice Device;
    FakeForm Form;

    PortFixture() { InstallLibrary(SimulatorFile()); }
    ~PortFixture()
    {
        core::UnlinkButtonClick(Form);
        RemoveLibrary();
    }
    // Starts from a fresh window with the link in the named state.
    void Start(const std::string &state, const std::vector<std::pair<std::string, std::string>> &settings = {})
    {
        core::UnlinkButtonClick(Form);
        Form = FakeForm();
        // The settings go in before Link and Detect, so the device already has them while the
        // state is being reached.
        Device.Configure(settings);
        // The states build on each other: "detected" passes this test too and clicks Link, then
        // Detect, while "linked" stops after Link.
        if (state != "unlinked")
            Form.Click("Link");
        if (state == "detected")
            Form.Click("Detect");
        Device.ClearLog();
    }
};

} // namespace

TEST_CASE_FIXTURE(PortFixture, "Read shows the two words or says why not")
{
    struct Row {
        const char *name;
        const char *state;
        std::vector<std::pair<std::string, std::string>> settings;
        std::string status;
        std::string readEdit;
        std::vector<std::string> log;
    };
    // In the log the number after the arrow is the device's code, and the words follow only when
    // it is 0. The code 4294967295 is 2^32 - 1, which would read -1 if it were shown as a signed
    // 32-bit number.
    const Row rows[] = {
        {"unlinked", "unlinked", {}, "Not linked, can't read.", "previous", {}},
        {"linked, not detected", "linked", {}, "Not detected, can't read.", "previous", {}},
        {"word 0 first, upper case", "detected", {{"inputs", "00ff 1234"}}, "Read OK.", "00FF 1234",
         {"DIO_ReadAll 0 -> 0 00FF 1234"}},
        {"zeros keep their digits", "detected", {{"inputs", "0000 0000"}}, "Read OK.", "0000 0000",
         {"DIO_ReadAll 0 -> 0 0000 0000"}},
        {"a failed read keeps the previous text", "detected", {{"read_error", "5"}}, "Error 5 reading.", "previous",
         {"DIO_ReadAll 0 -> 5"}},
        {"a large code is unsigned", "detected", {{"read_error", "4294967295"}}, "Error 4294967295 reading.",
         "previous", {"DIO_ReadAll 0 -> 4294967295"}},
    };
    for (const Row &row : rows) {
        INFO(std::string(row.name));
        Start(row.state, row.settings);
        // A marker that no read can produce, so a box left alone can be told from one written
        // again with the same words.
        Form.ReadEdit = "previous";
        Form.Click("Read");
        CHECK(Form.Status == row.status);
        CHECK(Form.ReadEdit == row.readEdit);
        // For the two refusals the expected log is empty: the command must stop before it calls
        // the device.
        CHECK(Device.Log() == row.log);
    }
}

TEST_CASE_FIXTURE(PortFixture, "Write sends the low 16 bits in both words or says why not")
{
    struct Row {
        const char *name;
        const char *state;
        std::string text;
        std::vector<std::pair<std::string, std::string>> settings;
        std::string status;
        std::vector<std::string> log;
    };
    // The "zz" rows fix the order of the checks: if the text were converted first, the click would
    // end in EConvertError instead of the refusal. For "12345" the value is 0x12345, whose low 16
    // bits, 2345, go out in both words. The code 2147483648 is 2^31, so it also shows that codes
    // are printed unsigned.
    const Row rows[] = {
        {"unlinked, even with a bad value", "unlinked", "zz", {}, "Not linked, can't write.", {}},
        {"not detected, even with a bad value", "linked", "zz", {}, "Not detected, can't write.", {}},
        {"the initial text", "detected", "0000", {}, "Write OK.", {"DIO_WriteAll 0 0000 0000 -> 0"}},
        {"lower case", "detected", "abcd", {}, "Write OK.", {"DIO_WriteAll 0 ABCD ABCD -> 0"}},
        {"more than four digits: the last four", "detected", "12345", {}, "Write OK.",
         {"DIO_WriteAll 0 2345 2345 -> 0"}},
        {"eight F digits", "detected", "FFFFFFFF", {}, "Write OK.", {"DIO_WriteAll 0 FFFF FFFF -> 0"}},
        {"a failed write", "detected", "1", {{"write_error", "2147483648"}}, "Error 2147483648 writing.",
         {"DIO_WriteAll 0 0001 0001 -> 2147483648"}},
    };
    for (const Row &row : rows) {
        INFO(std::string(row.name));
        Start(row.state, row.settings);
        Form.WriteEdit = row.text;
        Form.Click("Write");
        CHECK(Form.Status == row.status);
        CHECK(Device.Log() == row.log);
        // The box keeps the text as typed, even where other digits were sent: "abcd" stays in
        // lower case and "12345" keeps its five digits.
        CHECK(Form.WriteEdit == row.text);
    }
}

TEST_CASE_FIXTURE(PortFixture, "WritePortWords sends word 0 and word 1 as given, in one call, or says why not")
{
    struct Row {
        const char *name;
        const char *state;
        KavroPortBuffer words;
        std::vector<std::pair<std::string, std::string>> settings;
        std::string sentence;
        std::vector<std::string> log;
    };
    // The two words differ in every row, so swapping them, or sending one of them twice as the
    // Write button does, would change the log.
    const Row rows[] = {
        {"unlinked", "unlinked", {{1, 2}}, {}, "Not linked, can't write.", {}},
        {"not detected", "linked", {{1, 2}}, {}, "Not detected, can't write.", {}},
        {"word 0 first", "detected", {{0x0000, 0x00FF}}, {}, "Write OK.", {"DIO_WriteAll 0 0000 00FF -> 0"}},
        {"each word its own", "detected", {{0xABCD, 0x1234}}, {}, "Write OK.", {"DIO_WriteAll 0 ABCD 1234 -> 0"}},
        {"a failed write", "detected", {{0x0008, 0}}, {{"write_error", "5"}}, "Error 5 writing.",
         {"DIO_WriteAll 0 0008 0000 -> 5"}},
    };
    for (const Row &row : rows) {
        INFO(std::string(row.name));
        Start(row.state, row.settings);
        const core::Outcome written = core::WritePortWords(row.words);
        CHECK(written.Sentence == row.sentence);
        // Success must agree with the sentence: true for "Write OK." alone, false for both
        // refusals and for a device error.
        CHECK(written.Succeeded == (row.sentence == "Write OK."));
        CHECK(Device.Log() == row.log);
    }
}

TEST_CASE_FIXTURE(PortFixture, "a value that is not hexadecimal leaves Write before anything is sent")
{
    // Both long values have nine digits, one more than the longest text that Write accepts. The
    // empty text fails as well, with a message that quotes just '$'.
    for (const std::string text : {"", " 12", "12 ", "0x12", "123456789", "-1", "1FFFFFFFF"}) {
        CAPTURE(text);
        Start("detected");
        Form.WriteEdit = text;
        try {
            Form.Click("Write");
            // FAIL ends the case by throwing doctest's own exception, which the handler for
            // EConvertError does not catch.
            FAIL("no conversion error");
        } catch (const core::EConvertError &error) {
            CHECK(error.Message == "'$" + text + "' is not a valid integer value");
        }
        // "Detected." is what Start's click on Detect left behind, so a failed conversion must not
        // touch the status.
        CHECK(Form.Status == "Detected.");
        CHECK(Device.Log().empty());
    }
}

TEST_CASE_FIXTURE(PortFixture, "the Read box runs the timer exactly while it is checked")
{
    // With "counter" word 0 goes up by one at each read, so the text in the box tells how many
    // reads have been made.
    Start("detected", {{"inputs", "counter"}});
    Form.Click("Check");
    CHECK(Form.ReadTime);
    Form.Click("Tick");
    Form.Click("Tick");
    // Two ticks give 2, so checking the box made no read of its own.
    CHECK(Form.ReadEdit == "0002 0000");
    CHECK(Form.Status == "Detected."); // a good tick leaves the sentence alone
    Form.Click("Read");                 // between ticks, at once
    CHECK(Form.ReadEdit == "0003 0000");
    Form.Click("Tick");
    CHECK(Form.ReadEdit == "0004 0000");
    Form.Click("Check");
    CHECK_FALSE(Form.ReadTime);
    CHECK(Form.ReadEdit == "0004 0000");
    // Three ticks and one Read make the four calls; checking and unchecking the box add none.
    CHECK(Device.Log().size() == 4);
}

TEST_CASE_FIXTURE(PortFixture, "a tick that cannot read says why, then unchecks the box")
{
    struct Row {
        const char *name;
        const char *state;
        std::vector<std::pair<std::string, std::string>> settings;
        std::string status;
        std::string readEdit;
    };
    // In the last row one read succeeds before the error starts: the first tick shows 0001 0000,
    // the second fails and must leave that text in place.
    const Row rows[] = {
        {"before Link", "unlinked", {}, "Not linked, can't read.", "previous"},
        {"before Detect", "linked", {}, "Not detected, can't read.", "previous"},
        {"a failing device keeps the last good data", "detected",
         {{"inputs", "counter"}, {"read_error", "2147483648"}, {"read_error_after", "1"}},
         "Error 2147483648 reading.", "0001 0000"},
    };
    for (const Row &row : rows) {
        INFO(std::string(row.name));
        Start(row.state, row.settings);
        Form.ReadEdit = "previous";
        Form.Click("Check");
        // Drops the events from Start and Check, so that those compared below come from the ticks.
        Form.Events.clear();
        Form.Click("Tick");
        // A refused tick has already unchecked the box. Only the failing device is still polling
        // after its first tick and needs a second one to meet the error.
        if (Form.ReadCheck)
            Form.Click("Tick");
        CHECK(Form.Status == row.status);
        CHECK(Form.ReadEdit == row.readEdit);
        CHECK_FALSE(Form.ReadCheck);
        CHECK_FALSE(Form.ReadTime);
        // The sentence is shown before the box unchecks, which stops the timer.
        const std::vector<std::string> tail(Form.Events.end() - 3, Form.Events.end());
        CHECK(tail == std::vector<std::string>{"status " + row.status, "check off", "timer off"});
    }
}

TEST_CASE_FIXTURE(PortFixture, "Link and Unlink reach the polling at its next tick")
{
    struct Row {
        const char *name;
        const char *control;
        bool libraryThere;
        std::string status;
    };
    // A second Link that succeeds drops the earlier detection, and one that fails drops the link
    // itself, so neither row goes on reading.
    const Row rows[] = {
        {"after Unlink", "Unlink", true, "Not linked, can't read."},
        {"after a Link that succeeds", "Link", true, "Not detected, can't read."},
        {"after a Link that fails", "Link", false, "Not linked, can't read."},
    };
    for (const Row &row : rows) {
        INFO(std::string(row.name));
        // Installed again for each row, because a row may have removed the library and Start needs
        // it for Link.
        InstallLibrary(SimulatorFile());
        Start("detected");
        Form.Click("Check");
        Form.Click("Tick");
        // Removed only after Start has linked and detected, so that just the click below meets the
        // missing library.
        if (!row.libraryThere)
            RemoveLibrary();
        Form.Click(row.control);
        CHECK(Form.ReadCheck); // the commands leave the box alone
        Form.Click("Tick");
        CHECK(Form.Status == row.status);
        CHECK_FALSE(Form.ReadCheck);
        CHECK_FALSE(Form.ReadTime);
    }
}

TEST_CASE_FIXTURE(PortFixture, "with no timer to be had the box stays checked and no tick comes")
{
    Start("detected");
    Form.TimersAvailable = false;
    try {
        Form.Click("Check");
        FAIL("no error");
    } catch (const core::EOutOfResources &error) {
        CHECK(error.Message == "Not enough timers available");
    }
    // The error leaves the box and the timer in disagreement: checked, with nothing running.
    CHECK(Form.ReadCheck);
    CHECK_FALSE(Form.ReadTime);
    Form.TimersAvailable = true;
    // The box is still checked, so the first click unchecks it and the second checks it again,
    // this time with a timer.
    Form.Click("Check");
    Form.Click("Check");
    CHECK(Form.ReadTime);
}
