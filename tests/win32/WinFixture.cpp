#include "WinFixture.h"

#include <exception>

namespace wintest {
namespace {

BoxCatcher *ActiveCatcher = nullptr;
HWND CurrentWindow = nullptr;

// Fails the running test for each message box nobody took, naming it, and
// forgets them; true when there was one.
bool FailOnBoxes(std::vector<SeenBox> &seen)
{
    // FAIL_CHECK records the failure and goes on, so several boxes are all named, and the
    // fixture's destructor can call this without throwing.
    for (const SeenBox &box : seen)
        FAIL_CHECK("unexpected message box: " << Utf8(box.Title) << ": " << Utf8(box.Text));
    // The exchange empties the list and tests what it held, so the same box is not reported twice.
    return !std::exchange(seen, {}).empty();
}

} // namespace

std::string Utf8(const std::wstring &text)
{
    return winapp::Narrow(text);
}

std::wstring ExeFolder()
{
    return testsupport::ProgramFolder().wstring();
}

std::wstring SuiteFile(const std::wstring &name)
{
    return ExeFolder() + L"\\files\\" + name;
}

// Fails the test when the device library is loaded from its place beside the
// executable: a library of that name put there would not be loaded, and the
// loaded one cannot be deleted.
static void RequireNotLoadedFromPlace(const char *what)
{
    if (HMODULE loaded = GetModuleHandleW(L"KavroUSB.dll")) {
        wchar_t path[MAX_PATH];
        GetModuleFileNameW(loaded, path, MAX_PATH);
        REQUIRE_MESSAGE(_wcsicmp(path, testsupport::InstalledLibraryPath().c_str()) != 0, what);
    }
}

void RemoveLibrary()
{
    RequireNotLoadedFromPlace("a loaded library cannot be removed");
    testsupport::RemoveLibrary();
}

void InstallLibrary(const std::wstring &suiteFile)
{
    RequireNotLoadedFromPlace("a loaded library cannot be replaced");
    testsupport::InstallLibrary(SuiteFile(suiteFile));
}

void InstallDirectoryAsLibrary()
{
    RequireNotLoadedFromPlace("a loaded library cannot be replaced");
    testsupport::InstallDirectoryAsLibrary();
}

bool LibraryLoaded()
{
    return GetModuleHandleW(L"KavroUSB.dll") != nullptr;
}

bool LinkIsEmpty()
{
    return !LibHandle && !ResolveProc && !ReadAllProc && !WriteAllProc;
}

LibraryOnPath::LibraryOnPath(const std::wstring &suiteFile) : Folder(ExeFolder() + L"\\on-path")
{
    testsupport::InstallLibrary(SuiteFile(suiteFile), Folder);
    const DWORD length = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    SavedPath.assign(length, L'\0');
    SavedPath.resize(GetEnvironmentVariableW(L"PATH", SavedPath.data(), length));
    SetEnvironmentVariableW(L"PATH", (Folder + L";" + SavedPath).c_str());
}

LibraryOnPath::~LibraryOnPath()
{
    SetEnvironmentVariableW(L"PATH", SavedPath.c_str());
    try {
        testsupport::RemoveLibrary(Folder);
    } catch (const std::exception &) {
        // Left behind; the next one in this folder replaces it.
    }
    RemoveDirectoryW(Folder.c_str());
}

BoxCatcher::BoxCatcher()
{
    ActiveCatcher = this;
    Hook = SetWindowsHookExW(WH_CBT, &CbtProc, nullptr, GetCurrentThreadId());
    REQUIRE(Hook);
}

BoxCatcher::~BoxCatcher()
{
    UnhookWindowsHookEx(Hook);
    ActiveCatcher = nullptr;
}

LRESULT CALLBACK BoxCatcher::CbtProc(int code, WPARAM wParam, LPARAM lParam)
{
    // Activation comes once the dialog's controls exist, so its texts, icon and buttons can
    // already be read here.
    if (code == HCBT_ACTIVATE && ActiveCatcher) {
        HWND box = reinterpret_cast<HWND>(wParam);
        wchar_t className[32] = {};
        GetClassNameW(box, className, 32);
        if (std::wstring(className) == L"#32770") {
            SeenBox seen;
            seen.Title = Text(box);
            // 0xFFFF is the control ID a message box gives its text.
            seen.Text = Text(GetDlgItem(box, 0xFFFF));
            seen.Owner = GetWindow(box, GW_OWNER);
            // Stock icons are shared, so loading the error icon again yields the same handle and
            // comparing handles is enough.
            const HICON error = LoadIconW(nullptr, IDI_ERROR);
            for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
                GetClassNameW(child, className, 32);
                const std::wstring name = className;
                if (_wcsicmp(name.c_str(), L"Button") == 0)
                    ++seen.Buttons;
                else if (_wcsicmp(name.c_str(), L"Static") == 0 &&
                         reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0)) == error)
                    seen.ErrorIcon = true;
            }
            ActiveCatcher->Seen.push_back(seen);
            // Posted, not sent: the box finishes activating, then its own message loop handles the
            // click and closes it.
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// The catcher is hooked before Show, so a box raised while the window is being shown is recorded.
WindowFixture::WindowFixture() : Window(std::make_unique<TMainForm>()), Boxes(std::make_unique<BoxCatcher>())
{
    Window->Show();
    SetForegroundWindow(Window->Handle);
    CurrentWindow = Window->Handle;
    Pump();
}

WindowFixture::~WindowFixture()
{
    // The order matters: unlinking clicks a button and needs the window alive. The catcher
    // outlasts both the window and the last Pump, so boxes raised during closing are still
    // counted.
    Unlink();
    Window.reset();
    CurrentWindow = nullptr;
    Pump();
    FailOnBoxes(Boxes->Seen);
}

void WindowFixture::Click(HWND button)
{
    // The click's handler runs within the call, as it runs within the
    // dispatch of the mouse's release; nothing else is handled meanwhile.
    SendMessageW(button, BM_CLICK, 0, 0);
}

void WindowFixture::Write(const std::wstring &value)
{
    // Only fills the edit and clicks; the "Write" command of Run clicks with whatever text the
    // edit already holds.
    SetWindowTextW(Window->WriteEdit, value.c_str());
    Click(Window->WriteButton);
}

void WindowFixture::Run(const std::string &command)
{
    if (command == "Link")
        Link();
    else if (command == "Unlink")
        Unlink();
    else if (command == "Detect")
        Detect();
    else if (command == "Read")
        Read();
    else if (command == "Write")
        Click(Window->WriteButton);
    else
        FAIL("unknown command " << command);
}

std::vector<SeenBox> WindowFixture::TakeBoxes()
{
    // Taking the boxes marks them as expected: the list is left empty, so neither PumpUntil nor
    // the destructor fails on them.
    return std::exchange(Boxes->Seen, {});
}

std::wstring Text(HWND control)
{
    return winapp::WindowText(control);
}

bool Checked(HWND box)
{
    return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void Pump()
{
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        winapp::Dispatch(CurrentWindow, message);
}

bool PumpUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
    // One message at a time: a queue that never runs dry must not keep the
    // condition from being looked at.
    const auto end = std::chrono::steady_clock::now() + limit;
    MSG message;
    // The condition is tested before boxes and time, so one that already holds succeeds even with
    // a zero limit.
    while (!condition()) {
        // An error report that the test did not take at once ended the handler
        // it came from: what the test waits for will not come, so it fails now.
        if (ActiveCatcher && FailOnBoxes(ActiveCatcher->Seen))
            return false;
        if (std::chrono::steady_clock::now() > end)
            return false;
        if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            winapp::Dispatch(CurrentWindow, message);
        else
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return true;
}

void PumpFor(std::chrono::milliseconds time)
{
    // The condition never holds, so the full time passes, unless an untaken message box fails the
    // test and ends the wait early.
    PumpUntil([] { return false; }, time);
}

} // namespace wintest
