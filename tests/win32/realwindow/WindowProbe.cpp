// Looks at the running OstrelTest window from outside, as a screen tool does,
// for the real-window check: finds the window "MainForm", reports its client
// size and DPI, where a control sits on the screen (to click it with the real
// mouse), the texts of the controls and of an error report, and closes it.
//   WindowProbe wait | client | frame | centre CONTROL | text CONTROL | report | reportgone | close
// wait, report and reportgone wait in the probe (up to 20 s, 10 s, 5 s) for
// the window, the error report, or the report's closing.
// CONTROL is a control's name in the form: LinkButton, MainStatus, ...
#include "MainUnit.h"

#include <cstdio>
#include <map>
#include <string>

namespace {

HWND MainWindow()
{
    return FindWindowW(L"TMainForm", L"MainForm");
}

std::string Utf8(const std::wstring &text)
{
    return winapp::Narrow(text);
}

// WM_GETTEXT is carried across processes; for a status bar it is the text of
// its first part.
std::wstring TextOf(HWND window)
{
    wchar_t text[512] = {};
    SendMessageW(window, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text));
    return text;
}

HWND ErrorReport()
{
    HWND box = nullptr;
    while ((box = FindWindowExW(nullptr, box, L"#32770", nullptr)) != nullptr) {
        if (IsWindowVisible(box) && GetWindow(box, GW_OWNER) == MainWindow())
            return box;
    }
    return nullptr;
}

// The control of that name, by the ID the window gives it; 0 for no control.
int ControlId(const std::string &name)
{
    static const std::map<std::string, int> ids{
        {"DetectLabel", IdDetectLabel}, {"LinkButton", IdLinkButton}, {"UnlinkButton", IdUnlinkButton},
        {"DetectButton", IdDetectButton}, {"ReadEdit", IdReadEdit}, {"ReadButton", IdReadButton},
        {"ReadCheck", IdReadCheck}, {"WriteEdit", IdWriteEdit}, {"WriteButton", IdWriteButton},
        {"MainStatus", IdMainStatus},
    };
    const auto found = ids.find(name);
    return found == ids.end() ? 0 : found->second;
}

// Waits up to `tries` times 50 ms for `done` to hold; whether it did.
template <typename Condition>
bool WaitFor(int tries, Condition done)
{
    for (int i = 0; i < tries && !done(); ++i)
        Sleep(50);
    return done();
}

int Fail(const char *why)
{
    std::fprintf(stderr, "WindowProbe: %s\n", why);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Coordinates as the screen has them, whatever the DPI.
    winapp::InitPlatform();
    if (argc < 2)
        return Fail("usage: WindowProbe wait|client|frame|centre CONTROL|text CONTROL|report|reportgone|close");
    const std::string command = argv[1];
    const int id = argc > 2 ? ControlId(argv[2]) : 0;
    if (argc > 2 && !id)
        return Fail("no such control");

    if (command == "wait")
        return WaitFor(400, [] { return MainWindow() && IsWindowVisible(MainWindow()); }) ? 0 : Fail("no window MainForm");
    HWND window = MainWindow();
    if (!window)
        return Fail("no window MainForm");
    if (command == "client") {
        RECT client;
        GetClientRect(window, &client);
        // The screen's DPI: what the window is laid out for under Wine, which
        // gives a window of another process no DPI of its own.
        HDC screen = GetDC(nullptr);
        std::printf("%ldx%ld %d\n", client.right, client.bottom, GetDeviceCaps(screen, LOGPIXELSY));
        ReleaseDC(nullptr, screen);
    } else if (command == "frame" || command == "reportframe") {
        HWND target = command == "frame" ? window : ErrorReport();
        if (!target)
            return Fail("no error report");
        RECT frame;
        GetWindowRect(target, &frame);
        std::printf("%ldx%ld+%ld+%ld\n", frame.right - frame.left, frame.bottom - frame.top, frame.left, frame.top);
    } else if (command == "centre") {
        RECT rect;
        GetWindowRect(GetDlgItem(window, id), &rect);
        std::printf("%ld %ld\n", (rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    } else if (command == "text") {
        std::printf("%s\n", Utf8(TextOf(GetDlgItem(window, id))).c_str());
    } else if (command == "report") {
        if (!WaitFor(200, [] { return ErrorReport() != nullptr; }))
            return Fail("no error report");
        HWND box = ErrorReport();
        std::printf("%s|%s\n", Utf8(TextOf(box)).c_str(), Utf8(TextOf(GetDlgItem(box, 0xFFFF))).c_str());
    } else if (command == "reportgone") {
        if (!WaitFor(100, [] { return ErrorReport() == nullptr; }))
            return Fail("the error report is still open");
    } else if (command == "close") {
        PostMessageW(window, WM_CLOSE, 0, 0);
    } else {
        return Fail("unknown command");
    }
    return 0;
}
