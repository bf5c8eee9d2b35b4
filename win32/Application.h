// The program's shell on Windows: the application title, the error report, the
// message loop, text conversion at the edge to the core, and the DPI services
// that newer versions of user32 offer, with fallbacks for older systems.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <exception>
#include <string>
#include <string_view>

namespace winapp {

// The application title: the caption of the error report and the name of the
// program's task-bar entry. Window captions are the forms' own.
inline constexpr wchar_t Title[] = L"OstrelTest";

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The whole text of a window or control.
std::wstring WindowText(HWND window);

// The message with a full stop appended when it is not empty and its last
// character sorts after ".", so a message that ends in one gets no second.
std::wstring ReportText(std::wstring_view message);

// Shows the error report: a message box captioned with the title, the error
// icon and one OK button, owned by the window. Returns when the user closes it.
void ShowException(HWND owner, const std::exception &error);

// Runs a handler; an exception that escapes it goes to the error report, and
// the rest of the handler does not run. Nothing may unwind through user32.
template <typename Handler>
void Reporting(HWND owner, Handler &&handler)
{
    try {
        handler();
    } catch (const std::exception &error) {
        ShowException(owner, error);
    }
}

// Start-up: per-monitor DPI awareness when the manifest was not honoured (an
// older system), and the common controls' classes.
void InitPlatform();

// The application's identity on the task bar, for a process started from the
// executable itself rather than from a shortcut.
void SetTaskBarIdentity();

// The DPI the window is shown at; the system's DPI where the system knows no
// per-window DPI.
UINT DpiForWindow(HWND window);
// The outer rectangle of a window of this style whose client area is `client`.
RECT WindowRectForClient(RECT client, DWORD style, DWORD exStyle, UINT dpi);
// Scales a length in pixels at 96 dpi to the given DPI.
int Scale(int pixelsAt96, UINT dpi);

// Hands a message to the window it is for, with the keyboard of a dialog
// (Tab, Shift+Tab, Space and Enter on the focused control) for `window`.
void Dispatch(HWND window, MSG &message);

// The message loop: runs until WM_QUIT and returns its exit code.
int RunMessageLoop(HWND window);

} // namespace winapp
