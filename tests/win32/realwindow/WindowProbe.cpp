// Looks at the running OstrelTest window from outside, as a screen tool does,
// for the real-window check: finds the window "MainForm", reports its client
// size and DPI, where a control sits on the screen (to click it with the real
// mouse), the texts of the controls and of an error report, and closes it.
//   WindowProbe wait | client | frame | centre ID | text ID | report | close
#include "MainUnit.h"

#include <cstdio>
#include <cstdlib>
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
        return Fail("usage: WindowProbe wait|client|frame|centre ID|text ID|report|close");
    const std::string command = argv[1];
    const int id = argc > 2 ? std::atoi(argv[2]) : 0;

    if (command == "wait") {
        for (int i = 0; i < 400 && !(MainWindow() && IsWindowVisible(MainWindow())); ++i)
            Sleep(50);
        return MainWindow() ? 0 : Fail("no window MainForm");
    }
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
        HWND box = ErrorReport();
        if (!box)
            return Fail("no error report");
        std::printf("%s|%s\n", Utf8(TextOf(box)).c_str(), Utf8(TextOf(GetDlgItem(box, 0xFFFF))).c_str());
    } else if (command == "close") {
        PostMessageW(window, WM_CLOSE, 0, 0);
    } else {
        return Fail("unknown command");
    }
    return 0;
}
