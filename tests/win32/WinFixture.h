// The Windows window as a test meets it: opened fresh, clicked as a user clicks
// (BM_CLICK), read back through its controls; the simulated device driven
// through its control file and witnessed by its log, and the device library
// put in place beside the test executable (both from tests/support/); and
// every message box caught and closed, so an unexpected error report fails a
// test instead of hanging the suite.
#pragma once

#include "Application.h"
#include "DeviceLink.h"
#include "LibraryPlace.h"
#include "MainUnit.h"
#include "SimulatedDevice.h"

#include <doctest/doctest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wintest {

std::wstring ExeFolder();
// A file copied beside the suite at build time, e.g. L"Simulator.dll".
std::wstring SuiteFile(const std::wstring &name);

// Puts a copy of a suite file in place as KavroUSB.dll beside the executable,
// takes it away, or puts a folder of that name there (tests/support/'s
// library place). The library must not be loaded from there: Windows would go
// on using the loaded one.
void InstallLibrary(const std::wstring &suiteFile);
void InstallDirectoryAsLibrary();
void RemoveLibrary();
// True when the device library is mapped into the process.
bool LibraryLoaded();
// True when the device link holds no library and no entry point.
bool LinkIsEmpty();

// A library in a folder of its own at the head of PATH, which the search
// reaches after the program's folder, while this lives.
class LibraryOnPath {
public:
    explicit LibraryOnPath(const std::wstring &suiteFile);
    ~LibraryOnPath();

private:
    std::wstring Folder;
    std::wstring SavedPath;
};

// The simulated device's control file and log (tests/support/).
using SimulatorControl = testsupport::SimulatedDevice;

struct SeenBox {
    std::wstring Title;
    std::wstring Text;
    HWND Owner = nullptr;
    bool ErrorIcon = false;
    int Buttons = 0;
};

// Catches message boxes of this thread while it lives: records and closes each.
class BoxCatcher {
public:
    BoxCatcher();
    ~BoxCatcher();
    std::vector<SeenBox> Seen;

private:
    HHOOK Hook = nullptr;
    static LRESULT CALLBACK CbtProc(int code, WPARAM wParam, LPARAM lParam);
};

class WindowFixture {
public:
    // Opens a new window on an unlinked device link, shown and focused.
    WindowFixture();
    // Unlinks (the link outlives the window, as in the program) and closes it;
    // a message box nobody expected fails the test.
    ~WindowFixture();

    TMainForm &Form() { return *Window; }
    std::wstring Status() const { return Window->StatusText(); }

    void Click(HWND button);
    void Link() { Click(Window->LinkButton); }
    void Unlink() { Click(Window->UnlinkButton); }
    void Detect() { Click(Window->DetectButton); }
    void Read() { Click(Window->ReadButton); }
    void Write(const std::wstring &value);
    // Runs a command by name: Link, Unlink, Detect, Read, Write.
    void Run(const std::string &command);

    // Message boxes shown since the last call (each closed with OK).
    std::vector<SeenBox> TakeBoxes();

private:
    std::unique_ptr<TMainForm> Window;
    std::unique_ptr<BoxCatcher> Boxes;
};

std::wstring Text(HWND control);
bool Checked(HWND box);
// Delivers this thread's waiting messages the way the program's loop does.
void Pump();
// Pumps until the condition holds or the time is up; returns the condition.
// A message box that came up meanwhile, or before and was not taken, fails the
// test at once, named, and ends the wait.
bool PumpUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit = std::chrono::seconds(10));
void PumpFor(std::chrono::milliseconds time);

std::string Utf8(const std::wstring &text);

} // namespace wintest

// doctest prints wide strings through this.
namespace doctest {
template <> struct StringMaker<std::wstring> {
    static String convert(const std::wstring &text) { return ("L\"" + wintest::Utf8(text) + "\"").c_str(); }
};
template <> struct StringMaker<const wchar_t *> {
    static String convert(const wchar_t *text) { return StringMaker<std::wstring>::convert(text ? text : L"(null)"); }
};
template <> struct StringMaker<wchar_t *> {
    static String convert(const wchar_t *text) { return StringMaker<const wchar_t *>::convert(text); }
};
template <size_t N> struct StringMaker<wchar_t[N]> {
    static String convert(const wchar_t *text) { return StringMaker<const wchar_t *>::convert(text); }
};
} // namespace doctest
