// Link, Unlink and Detect through the Windows window, against the simulated
// device, libraries that lack an export, a text file and a missing library.
#include "WinFixture.h"

#include <oleacc.h>

using namespace wintest;

namespace {

// What stands beside the executable under the device library's name.
enum class Library { Simulator, Absent, TextFile, MissingResolve, MissingRead, MissingWrite };

// The file has to be in place before Link runs, because loading happens there. MissingResolve,
// MissingRead and MissingWrite each stand for a library that loads but lacks one of the three
// entry points, so Link gets past loading and fails at the lookup.
void Install(Library library)
{
    switch (library) {
    case Library::Simulator: return InstallLibrary(L"Simulator.dll");
    case Library::Absent: return RemoveLibrary();
    case Library::TextFile: return InstallLibrary(L"NotALibrary.txt");
    case Library::MissingResolve: return InstallLibrary(L"Missing_resolve.dll");
    case Library::MissingRead: return InstallLibrary(L"Missing_read.dll");
    case Library::MissingWrite: return InstallLibrary(L"Missing_write.dll");
    }
}

std::wstring Label(WindowFixture &fixture)
{
    return Text(fixture.Form().DetectLabel);
}

// A control whose text updates leave another last-error code behind, as a
// control's update may (a repaint, an accessibility client being told).
class LabelThatSetsLastError {
public:
    // Differs from every code the rows using this class expect (19, 3000000000 and 0). If the
    // label's update overwrote the device's code, the status would read "Error 1234 detecting."
    // and the comparison would fail.
    static constexpr DWORD Code = 1234;

    explicit LabelThatSetsLastError(HWND label) : Label(label)
    {
        // SetWindowLongPtrW hands back the procedure it replaces, which LabelProc needs to pass
        // messages on.
        Original = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(label, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&LabelProc)));
        const bool subclassed = Original != nullptr;
        REQUIRE(subclassed);
    }
    // Must run while the label still exists. The test declares this object after its
    // WindowFixture, so it is destroyed first and the control gets its own procedure back before
    // the window goes.
    ~LabelThatSetsLastError() { SetWindowLongPtrW(Label, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Original)); }
    LabelThatSetsLastError(const LabelThatSetsLastError &) = delete;
    LabelThatSetsLastError &operator=(const LabelThatSetsLastError &) = delete;

    // The count is shared by all instances and never reset, so a caller compares it with a value
    // taken earlier instead of with zero.
    static int Updates() { return TextsSet; }

private:
    HWND Label;
    // Static because a window procedure receives no object pointer. This allows one instance at a
    // time: a second one on the same label would store LabelProc itself here, and LabelProc would
    // then call itself without end.
    static inline WNDPROC Original = nullptr;
    static inline int TextsSet = 0;

    static LRESULT CALLBACK LabelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        // The control handles the message first and the error code is set afterwards. That makes
        // 1234 the last thing left on the thread when the text update returns to its caller.
        const LRESULT result = CallWindowProcW(Original, window, message, wParam, lParam);
        if (message == WM_SETTEXT) {
            ++TextsSet;
            SetLastError(Code);
        }
        return result;
    }
};

// The value changes the window announces, as a screen reader's hook sees them:
// the control, object and child of each.
class ValueChanges {
public:
    struct Event {
        HWND Window;
        LONG Object;
        LONG Child;
    };

    ValueChanges()
    {
        // Seen is static because the hook's callback has no object to reach, so events from an
        // earlier instance must be dropped before this one starts listening.
        Seen.clear();
        // Out of context means the events are queued and Proc is called on this thread while it
        // pumps messages. A test must therefore pump before it counts; right after the change Seen
        // may still be empty. The process id keeps out other programs' events, and thread 0 takes
        // in every thread of this one.
        Hook = SetWinEventHook(EVENT_OBJECT_VALUECHANGE, EVENT_OBJECT_VALUECHANGE, nullptr, &Proc,
                               GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
        REQUIRE(Hook != nullptr);
    }
    ~ValueChanges() { UnhookWinEvent(Hook); }
    ValueChanges(const ValueChanges &) = delete;
    ValueChanges &operator=(const ValueChanges &) = delete;

    // Counts only changes announced for the control's client object itself; an event for another
    // window, another part of the window or a child element adds 0.
    static int Of(HWND window)
    {
        int count = 0;
        for (const Event &event : Seen)
            count += event.Window == window && event.Object == OBJID_CLIENT && event.Child == CHILDID_SELF;
        return count;
    }

private:
    HWINEVENTHOOK Hook = nullptr;
    static inline std::vector<Event> Seen;

    static void CALLBACK Proc(HWINEVENTHOOK, DWORD, HWND window, LONG object, LONG child, DWORD, DWORD)
    {
        Seen.push_back({window, object, child});
    }
};

// A control's client object's name and value, as a screen reader reads them.
std::pair<std::wstring, std::wstring> NameAndValue(HWND control)
{
    IAccessible *object = nullptr;
    REQUIRE(SUCCEEDED(AccessibleObjectFromWindow(control, DWORD(OBJID_CLIENT), __uuidof(IAccessible),
                                                 reinterpret_cast<void **>(&object))));
    // CHILDID_SELF asks for the object's own name and value, not those of one of its children.
    VARIANT self;
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR name = nullptr;
    BSTR value = nullptr;
    // The results are not checked: a string that was not supplied stays null and is reported as
    // "(none)", which keeps it apart from a value that is present but empty.
    object->get_accName(self, &name);
    object->get_accValue(self, &value);
    object->Release();
    // The pair copies both strings, so they can be freed right after. SysFreeString accepts null.
    std::pair<std::wstring, std::wstring> result{name ? name : L"(none)", value ? value : L"(none)"};
    SysFreeString(name);
    SysFreeString(value);
    return result;
}

} // namespace

TEST_SUITE("device link")
{
    // Each row installs a library, runs its commands in order in a new window, and then compares
    // the status, the label and the link's globals once, after the last command. Linked and Index
    // are separate because a failed Detect leaves the library linked but no index.
    TEST_CASE("every command reports one sentence")
    {
        struct Row {
            const char *Name;
            Library Lib;
            SimulatorControl::Settings Settings;
            std::vector<std::string> Commands;
            const wchar_t *Status;
            const wchar_t *Label;
            bool Linked;
            KavroDeviceIndex Index;
        };
        const KavroDeviceIndex none = KAVRO_NO_DEVICE;
        const std::vector<std::string> link{"Link"}, detect{"Link", "Detect"};
        // The large numbers catch signed formatting: 2147483648 is 2^31 and would show as
        // -2147483648, and 3000000000 would show as -1294967296. Code 0 shows that a missing
        // device is still reported as an error when the code itself says nothing went wrong.
        const Row rows[] = {
            {"Link finds the library", Library::Simulator, {}, link, L"Linked.", L"", true, none},
            {"Link with no library file", Library::Absent, {}, link, L"Error 126 loading library.", L"", false, none},
            {"Link with a file that is not a library", Library::TextFile, {}, link, L"Error 193 loading library.", L"",
             false, none},
            {"Link without ResolveDeviceIndex", Library::MissingResolve, {}, link, L"Failed to get proc addresses.", L"",
             false, none},
            {"Link without DIO_ReadAll", Library::MissingRead, {}, link, L"Failed to get proc addresses.", L"", false,
             none},
            {"Link without DIO_WriteAll", Library::MissingWrite, {}, link, L"Failed to get proc addresses.", L"", false,
             none},
            {"Unlink right after start", Library::Simulator, {}, {"Unlink"}, L"Unlinked.", L"", false, none},
            {"Unlink after Detect", Library::Simulator, {}, {"Link", "Detect", "Unlink"}, L"Unlinked.", L"", false, none},
            {"Detect while unlinked", Library::Simulator, {}, {"Detect"}, L"Not linked, can't detect.", L"", false, none},
            {"Detect after a failed Link", Library::MissingWrite, {}, detect, L"Not linked, can't detect.", L"", false,
             none},
            {"Detect after Unlink", Library::Simulator, {}, {"Link", "Detect", "Unlink", "Detect"},
             L"Not linked, can't detect.", L"", false, none},
            {"Detect index 0", Library::Simulator, {{"device", "0"}}, detect, L"Detected.", L"0", true, 0},
            {"Detect index 2147483648 shows no sign", Library::Simulator, {{"device", "2147483648"}}, detect,
             L"Detected.", L"2147483648", true, 2147483648u},
            {"Detect the highest index", Library::Simulator, {{"device", "4294967294"}}, detect, L"Detected.",
             L"4294967294", true, 4294967294u},
            {"Detect finds no device", Library::Simulator, {{"device", "none"}}, detect, L"Error 19 detecting.", L"",
             true, none},
            {"Detect finds no device, code above 2^31", Library::Simulator,
             {{"device", "none"}, {"detect_error", "3000000000"}}, detect, L"Error 3000000000 detecting.", L"", true,
             none},
            {"Detect finds no device, code 0", Library::Simulator, {{"device", "none"}, {"detect_error", "0"}}, detect,
             L"Error 0 detecting.", L"", true, none},
            {"Link again after Detect starts from scratch", Library::Simulator, {{"device", "7"}},
             {"Link", "Detect", "Link"}, L"Linked.", L"", true, none},
        };
        SimulatorControl simulator;
        for (const Row &row : rows) {
            INFO(std::string(row.Name));
            simulator.Configure(row.Settings);
            Install(row.Lib);
            {
                // The inner scope ends the window before the next row's Install, since a library
                // file cannot be replaced while it is loaded.
                WindowFixture fixture;
                for (const std::string &command : row.Commands)
                    fixture.Run(command);
                CHECK(fixture.Status() == row.Status);
                CHECK(Label(fixture) == row.Label);
                CHECK(!LinkIsEmpty() == row.Linked);
                // A link counts only if it is whole: the handle and all three procedures must be
                // set together.
                if (row.Linked)
                    CHECK((LibHandle && ResolveProc && ReadAllProc && WriteAllProc));
                CHECK(DeviceIndex == row.Index);
                // For the rows with a missing export this demands that the library, although it
                // did load, was unloaded again when the lookup failed.
                CHECK(LibraryLoaded() == row.Linked);
            }
        }
        RemoveLibrary();
    }

    TEST_CASE("Detect asks for the only device, once per click")
    {
        SimulatorControl simulator;
        InstallLibrary(L"Simulator.dll");
        WindowFixture fixture;
        fixture.Link();
        fixture.Detect();
        fixture.Detect();
        // The whole log is compared, so an additional call, a missing one or a different argument
        // fails the test.
        CHECK(simulator.Log() == std::vector<std::string>{"ResolveDeviceIndex 4294967293 -> 0",
                                                          "ResolveDeviceIndex 4294967293 -> 0"});
    }

    TEST_CASE("Link again releases the library and loads it afresh")
    {
        SimulatorControl simulator;
        simulator.Configure({{"inputs", "counter"}});
        InstallLibrary(L"Simulator.dll");
        WindowFixture fixture;
        TMainForm &form = fixture.Form();
        fixture.Link();
        fixture.Detect();
        fixture.Read();
        fixture.Read();
        CHECK(Text(form.ReadEdit) == L"0002 0000");

        // Link without an Unlink in between: the handler itself has to let go of the old library
        // and forget the detected index, which the refused Read below shows.
        fixture.Link();
        CHECK(fixture.Status() == L"Linked.");
        CHECK(Label(fixture) == L"");
        CHECK(LibraryLoaded());
        fixture.Read();
        CHECK(fixture.Status() == L"Not detected, can't read.");
        fixture.Detect();
        fixture.Read();
        // Had the old instance stayed loaded, its counter would have gone on from 0002 to 0003.
        CHECK(Text(form.ReadEdit) == L"0001 0000"); // a fresh library counts from one
    }

    TEST_CASE("a Link after the file became unloadable leaves nothing bound")
    {
        SimulatorControl simulator;
        RemoveLibrary();
        // With no library beside the executable, the search goes on to PATH and finds this copy.
        LibraryOnPath onPath(L"Simulator.dll");
        WindowFixture fixture;
        fixture.Link();
        fixture.Detect();
        CHECK(fixture.Status() == L"Detected.");

        // The library was found on PATH; now a text file of its name stands
        // in the program's folder, which the search reaches first.
        InstallLibrary(L"NotALibrary.txt");
        // The earlier link is still live here. A failed load must not leave its handle,
        // procedures, index or label behind.
        fixture.Link();
        CHECK(fixture.Status() == L"Error 193 loading library.");
        CHECK(LinkIsEmpty());
        CHECK(DeviceIndex == KAVRO_NO_DEVICE);
        CHECK(Label(fixture) == L"");
        CHECK_FALSE(LibraryLoaded());
        fixture.Detect();
        CHECK(fixture.Status() == L"Not linked, can't detect.");
        RemoveLibrary();
    }

    TEST_CASE("no device after an earlier Detect loses the index")
    {
        SimulatorControl simulator;
        InstallLibrary(L"Simulator.dll");
        WindowFixture fixture;
        fixture.Link();
        fixture.Detect();
        CHECK(Label(fixture) == L"0");
        // Changes the simulator's answer while the library stays loaded, so the next Detect fails
        // without a new Link.
        simulator.Configure({{"device", "none"}, {"detect_error", "5"}});
        fixture.Detect();
        CHECK(fixture.Status() == L"Error 5 detecting.");
        CHECK(Label(fixture) == L"");
        CHECK(DeviceIndex == KAVRO_NO_DEVICE);
        // The library is still linked, so this refusal comes from the lost index alone.
        fixture.Read();
        CHECK(fixture.Status() == L"Not detected, can't read.");
    }

    TEST_CASE("the code of a failed Detect is the device's, whatever the label's update leaves behind")
    {
        struct Row {
            const char *Name;
            SimulatorControl::Settings Settings;
            const wchar_t *Status;
        };
        const Row rows[] = {
            {"no device", {{"device", "none"}}, L"Error 19 detecting."},
            {"no device, code above 2^31", {{"device", "none"}, {"detect_error", "3000000000"}},
             L"Error 3000000000 detecting."},
            {"no device, code 0", {{"device", "none"}, {"detect_error", "0"}}, L"Error 0 detecting."},
        };
        SimulatorControl simulator;
        InstallLibrary(L"Simulator.dll");
        for (const Row &row : rows) {
            INFO(std::string(row.Name));
            simulator.Configure(row.Settings);
            WindowFixture fixture;
            fixture.Link();
            LabelThatSetsLastError label(fixture.Form().DetectLabel);
            // Taken after Link, so only label updates made by Detect count below.
            const int updates = label.Updates();
            fixture.Detect();
            CHECK(label.Updates() > updates); // the hook is in place
            CHECK(fixture.Status() == row.Status);
            CHECK(Label(fixture) == L"");
            CHECK(DeviceIndex == KAVRO_NO_DEVICE);
        }
        RemoveLibrary();
    }

    TEST_CASE("Unlink unloads the library; a second Unlink says the same")
    {
        SimulatorControl simulator;
        InstallLibrary(L"Simulator.dll");
        WindowFixture fixture;
        fixture.Link();
        CHECK(LibraryLoaded());
        fixture.Unlink();
        CHECK_FALSE(LibraryLoaded());
        CHECK(LinkIsEmpty());
        // Nothing is bound any more, yet the command must end in the same status and not in an
        // error.
        fixture.Unlink();
        CHECK(fixture.Status() == L"Unlinked.");
    }

    TEST_CASE("a library in the working directory is not loaded")
    {
        SimulatorControl simulator;
        RemoveLibrary();
        const std::wstring elsewhere = ExeFolder() + L"\\working-directory";
        // A loadable library is put there on purpose: if the search did reach the working
        // directory, Link would succeed and the status would be "Linked."
        testsupport::InstallLibrary(SuiteFile(L"Simulator.dll"), elsewhere);
        // The working directory belongs to the whole process, so it is saved here and restored
        // below for the tests that follow.
        wchar_t previous[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, previous);
        REQUIRE(SetCurrentDirectoryW(elsewhere.c_str()));
        {
            WindowFixture fixture;
            fixture.Link();
            CHECK(fixture.Status() == L"Error 126 loading library.");
            CHECK(LinkIsEmpty());
        }
        // Has to come before the removal, because Windows does not remove a directory that is a
        // process's current one. The library goes next, since RemoveDirectoryW takes only an empty
        // directory.
        SetCurrentDirectoryW(previous);
        testsupport::RemoveLibrary(elsewhere);
        RemoveDirectoryW(elsewhere.c_str());
    }

    TEST_CASE("a directory named like the library is no library")
    {
        SimulatorControl simulator;
        InstallDirectoryAsLibrary();
        {
            WindowFixture fixture;
            fixture.Link();
            const std::wstring status = fixture.Status();
            INFO(Utf8(status));
            // The error code is left open; only the text around it is fixed.
            CHECK(status.rfind(L"Error ", 0) == 0);
            // "Error " has 6 characters and " loading library." has 17, so more than 23 means that
            // something stands between them. With a three-digit code the length is 26.
            CHECK(status.size() > 23);
            CHECK(status.substr(status.size() - 17) == L" loading library.");
            CHECK(LinkIsEmpty());
        }
        RemoveLibrary();
    }

    TEST_CASE("Detect tells a screen reader of the label's new value, the index, under the label's name")
    {
        SimulatorControl simulator;
        InstallLibrary(L"Simulator.dll");
        WindowFixture fixture;
        HWND label = fixture.Form().DetectLabel;
        fixture.Link();
        CHECK(NameAndValue(label) == std::pair<std::wstring, std::wstring>{L"Detected device index", L""});
        // Created after Link, so that a change Link makes to the label is not counted as Detect's.
        ValueChanges changes;
        fixture.Detect();
        CHECK(PumpUntil([&] { return ValueChanges::Of(label) > 0; }, std::chrono::seconds(2)));
        // Pumps a little longer after the first event, so that a second announcement would arrive
        // and break the count of exactly one.
        PumpFor(std::chrono::milliseconds(100));
        CHECK(ValueChanges::Of(label) == 1);
        CHECK(NameAndValue(label) == std::pair<std::wstring, std::wstring>{L"Detected device index", L"0"});
    }
}
