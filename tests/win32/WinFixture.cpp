/*
 * Drives an application window inside the test process and judges it by its controls, the
 * simulator's call log and the message boxes it raises. Clicks are sent synchronously; messages
 * left in the queue wait for Pump or PumpUntil, which pass them to winapp::Dispatch with
 * CurrentWindow. A thread hook finds its catcher through ActiveCatcher, records message boxes and
 * answers them with OK. Records not taken fail the test in PumpUntil or when the fixture ends.
 * Both pointers are shared by the process, so one fixture lives at a time.
 */
#include "WinFixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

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
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // Cuts at the last separator and drops it: C:\t\suite.exe gives C:\t, which is why callers add
    // their own backslash.
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L"\\/"));
}

std::wstring SuiteFile(const std::wstring &name)
{
    return ExeFolder() + L"\\files\\" + name;
}

static std::wstring LibraryPath()
{
    return ExeFolder() + L"\\KavroUSB.dll";
}

void RemoveLibrary()
{
    // Either kind of entry may stand at this path, a file from InstallLibrary or a directory from
    // InstallDirectoryAsLibrary, and each needs its own delete call. Nothing there is a normal
    // case.
    const std::wstring path = LibraryPath();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        REQUIRE(RemoveDirectoryW(path.c_str()));
    else
        REQUIRE(DeleteFileW(path.c_str()));
}

void InstallLibrary(const std::wstring &suiteFile)
{
    // The lookup goes by module name alone, so it also finds a copy loaded from another folder,
    // such as the one LibraryOnPath makes. That copy does not hold the file beside the executable;
    // only a match of the full path stops the test.
    if (HMODULE loaded = GetModuleHandleW(L"KavroUSB.dll")) {
        wchar_t path[MAX_PATH];
        GetModuleFileNameW(loaded, path, MAX_PATH);
        REQUIRE_MESSAGE(_wcsicmp(path, LibraryPath().c_str()) != 0, "a loaded library cannot be replaced");
    }
    // Must come before the copy, since CopyFileW cannot replace a directory left under that name.
    RemoveLibrary();
    REQUIRE_MESSAGE(CopyFileW(SuiteFile(suiteFile).c_str(), LibraryPath().c_str(), FALSE), Utf8(suiteFile));
}

void InstallDirectoryAsLibrary()
{
    RemoveLibrary();
    REQUIRE(CreateDirectoryW(LibraryPath().c_str(), nullptr));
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
    CreateDirectoryW(Folder.c_str(), nullptr);
    // Required before PATH is touched: a failure throws out of the constructor, and then no
    // destructor would run to restore PATH.
    REQUIRE(CopyFileW(SuiteFile(suiteFile).c_str(), (Folder + L"\\KavroUSB.dll").c_str(), FALSE));
    // The first call returns the size with the terminator, the second the length without it. For a
    // PATH of 4 characters that is 5, then 4, and the resize drops the spare null.
    const DWORD length = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    SavedPath.assign(length, L'\0');
    SavedPath.resize(GetEnvironmentVariableW(L"PATH", SavedPath.data(), length));
    SetEnvironmentVariableW(L"PATH", (Folder + L";" + SavedPath).c_str());
}

LibraryOnPath::~LibraryOnPath()
{
    SetEnvironmentVariableW(L"PATH", SavedPath.c_str());
    DeleteFileW((Folder + L"\\KavroUSB.dll").c_str());
    RemoveDirectoryW(Folder.c_str());
}

SimulatorControl::SimulatorControl()
{
    // The process ID keeps the control file and log of test processes running at once apart.
    Folder = ExeFolder() + L"\\simulator-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(Folder.c_str(), nullptr);
    SetEnvironmentVariableW(L"KAVROSIM_CONTROL", ControlPath().c_str());
    // The C runtime keeps its own copy of the environment, which SetEnvironmentVariableW does not
    // update; setting both serves a reader of either.
    _wputenv_s(L"KAVROSIM_CONTROL", ControlPath().c_str());
    Configure();
}

SimulatorControl::~SimulatorControl()
{
    DeleteFileW(ControlPath().c_str());
    DeleteFileW(LogPath().c_str());
    RemoveDirectoryW(Folder.c_str());
}

void SimulatorControl::Configure(const Settings &settings)
{
    std::string text = "log=" + Utf8(LogPath()) + "\n";
    for (const auto &[key, value] : settings)
        text += key + "=" + value + "\n";
    {
        // The inner block closes the stream, so the text is on disk before the time is set below;
        // a later flush would overwrite that time.
        std::ofstream control(std::filesystem::path(ControlPath()), std::ios::binary | std::ios::trunc);
        REQUIRE(control.good());
        control << text;
    }
    // The simulator re-reads the file when its size or modification time
    // changes; two configurations of one size can be written within a tick of
    // the file system's clock, so every generation gets a time of its own.
    ++Generation;
    HANDLE file = CreateFileW(ControlPath().c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    REQUIRE(file != INVALID_HANDLE_VALUE);
    SYSTEMTIME base{2001, 1, 0, 1, 0, 0, 0, 0};
    FILETIME time;
    SystemTimeToFileTime(&base, &time);
    ULARGE_INTEGER value{{time.dwLowDateTime, time.dwHighDateTime}};
    // File times count units of 100 ns, so each generation adds one minute to the base: the third
    // configuration is stamped 00:03:00 on 1 January 2001.
    value.QuadPart += ULONGLONG(Generation) * 10'000'000ULL * 60;
    time.dwLowDateTime = value.LowPart;
    time.dwHighDateTime = value.HighPart;
    CHECK(SetFileTime(file, nullptr, &time, &time));
    CloseHandle(file);
    // Calls logged under the previous settings are dropped, so Log and Reads count from this
    // configuration.
    ClearLog();
}

std::vector<std::string> SimulatorControl::Log() const
{
    std::ifstream log(std::filesystem::path(LogPath()), std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(log, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

int SimulatorControl::Reads() const
{
    int reads = 0;
    // rfind with position 0 matches only at the start of a line, and each match adds 1. Longer
    // names with the same beginning count too.
    for (const std::string &line : Log())
        reads += line.rfind("DIO_ReadAll", 0) == 0;
    return reads;
}

void SimulatorControl::ClearLog()
{
    // Empties the log in place and does not create one. The wide sharing flags let this work while
    // another handle to the log is open.
    HANDLE file = CreateFileW(LogPath().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(file);
    CloseHandle(file);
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
