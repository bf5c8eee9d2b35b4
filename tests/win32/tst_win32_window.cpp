// The Windows main window as created: its form description, first state, font,
// keyboard, DPI, status line, resizing, and the error report.
#include "Exceptions.h"
#include "WinFixture.h"

#include <commctrl.h>

using namespace wintest;

namespace {

// The rectangle of a control in the client coordinates of the window, the ones the form's
// positions are given in.
RECT ClientRectOf(HWND control, HWND window)
{
    RECT rect;
    GetWindowRect(control, &rect);
    // A RECT is laid out as two points, so mapping 2 points converts both corners at once.
    MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT *>(&rect), 2);
    return rect;
}

// Rectangles are compared as text, "left,top widthxheight", so a failed check prints both in
// readable form.
std::string Describe(const RECT &rect)
{
    return std::to_string(rect.left) + "," + std::to_string(rect.top) + " " + std::to_string(rect.right - rect.left) +
           "x" + std::to_string(rect.bottom - rect.top);
}

// Position and size are scaled apart and then added, as rounding the sum could differ by a pixel.
// At 192 dpi the place 88,8 with size 73x25 becomes "176,16 146x50".
std::string Scaled(int left, int top, int width, int height, UINT dpi)
{
    using winapp::Scale;
    return Describe(RECT{Scale(left, dpi), Scale(top, dpi), Scale(left, dpi) + Scale(width, dpi),
                         Scale(top, dpi) + Scale(height, dpi)});
}

std::string ClassOf(HWND control)
{
    wchar_t name[64] = {};
    GetClassNameW(control, name, 64);
    return Utf8(name);
}

// A control without a font of its own answers WM_GETFONT with null. The structure then stays
// zeroed, and the checks on name and height fail.
LOGFONTW FontOf(HWND control)
{
    LOGFONTW font{};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), sizeof(font), &font);
    return font;
}

// Member is a pointer to member, so the one table serves each window a test creates. Width and
// height are left out because all cells share 73x25.
struct Cell {
    const char *Name;
    HWND TMainForm::*Member;
    int Left, Top;
    const wchar_t *Caption;
    const char *Class;
};

// Columns start at 8, 88 and 168, rows at 8, 40, 72 and 104. With cells of 73x25 that leaves gaps
// of 7 both ways.
const Cell Cells[] = {
    {"Link button", &TMainForm::LinkButton, 8, 8, L"Link", "Button"},
    {"Unlink button", &TMainForm::UnlinkButton, 88, 8, L"Unlink", "Button"},
    {"Detect button", &TMainForm::DetectButton, 8, 40, L"Detect", "Button"},
    {"detected index", &TMainForm::DetectLabel, 88, 40, L"", "Static"},
    {"read value", &TMainForm::ReadEdit, 8, 72, L"", "Edit"},
    {"Read button", &TMainForm::ReadButton, 88, 72, L"Read", "Button"},
    {"Read box", &TMainForm::ReadCheck, 168, 72, L"Read", "Button"},
    {"value to write", &TMainForm::WriteEdit, 8, 104, L"0000", "Edit"},
    {"Write button", &TMainForm::WriteButton, 88, 104, L"Write", "Button"},
};

// Expects the window as created apart from its DPI: the captions are compared too, so a test must
// not have read, detected or typed anything before.
void CheckLayout(TMainForm &form, UINT dpi)
{
    RECT client;
    GetClientRect(form.Handle, &client);
    // The width is the last column plus its cell and a margin: 168 + 73 + 8 = 249. The height ends
    // with the status line: 134 + 19 = 153.
    CHECK(Describe(client) == Scaled(0, 0, 249, 153, dpi));
    for (const Cell &cell : Cells) {
        INFO(std::string(cell.Name));
        HWND control = form.*cell.Member;
        REQUIRE(control);
        CHECK(IsWindowVisible(control));
        // Windows ignores case in class names, so the comparison does too.
        CHECK(_stricmp(ClassOf(control).c_str(), cell.Class) == 0);
        CHECK(Describe(ClientRectOf(control, form.Handle)) == Scaled(cell.Left, cell.Top, 73, 25, dpi));
        CHECK(Text(control) == cell.Caption);
        const LOGFONTW font = FontOf(control);
        CHECK(Utf8(font.lfFaceName) == "MS Sans Serif");
        // A negative height asks for the character height without the internal leading. 8 points
        // are 8 * 96 / 72, rounded to 11 pixels, at 96 dpi, and 16 at 144.
        CHECK(font.lfHeight == -MulDiv(8, int(dpi), 72));
    }
    CHECK(Describe(ClientRectOf(form.MainStatus, form.Handle)) == Scaled(0, 134, 249, 19, dpi));
}

// Feeds a key press to the window as the program's message loop would.
void Key(HWND window, UINT key)
{
    // Taken once for both messages: a Tab moves the focus on key down, and the key up still goes
    // to the control that had it before.
    HWND focus = GetFocus();
    for (UINT message : {UINT(WM_KEYDOWN), UINT(WM_KEYUP)}) {
        // The last parameter carries a repeat count of 1. The key up also sets the two top bits,
        // which say that the key was down and is now being released.
        MSG msg{focus, message, key, message == WM_KEYDOWN ? 1 : LPARAM(0xC0000001), GetTickCount(), {}};
        winapp::Dispatch(window, msg);
        Pump();
    }
}

} // namespace

TEST_SUITE("window")
{
    TEST_CASE("the window is captioned MainForm, with the form's grid of controls at 96 dpi")
    {
        WindowFixture fixture;
        TMainForm &form = fixture.Form();
        CHECK(Text(form.Handle) == L"MainForm");
        // The expected positions hold for 96 dpi only, so on a screen with another scale the test
        // stops here instead of failing at each control.
        REQUIRE(form.Dpi() == 96);
        CheckLayout(form, 96);
        // The button type is a number in the low bits, not a flag, so it is masked out and
        // compared as a whole.
        CHECK((GetWindowLongPtrW(form.ReadCheck, GWL_STYLE) & BS_TYPEMASK) == BS_AUTOCHECKBOX);
        CHECK((GetWindowLongPtrW(form.DetectLabel, GWL_STYLE) & SS_CENTERIMAGE) != 0); // centred vertically
    }

    TEST_CASE("the controls are created in the form's order, so Tab runs row by row")
    {
        WindowFixture fixture;
        TMainForm &form = fixture.Form();
        // Link stands at both ends: the first is the focus at the start, the last shows that Tab
        // wraps round after Write.
        const std::vector<HWND> expected{form.LinkButton, form.UnlinkButton, form.DetectButton, form.ReadEdit,
                                         form.ReadButton, form.ReadCheck,    form.WriteEdit,    form.WriteButton,
                                         form.LinkButton};
        REQUIRE(GetFocus() == form.LinkButton);
        std::vector<HWND> order{GetFocus()};
        for (size_t i = 1; i < expected.size(); ++i) {
            Key(form.Handle, VK_TAB);
            order.push_back(GetFocus());
        }
        for (size_t i = 0; i < expected.size(); ++i) {
            INFO("Tab stop " << i);
            CHECK(order[i] == expected[i]);
        }
        // The label and the status bar take no focus.
        CHECK((GetWindowLongPtrW(form.DetectLabel, GWL_STYLE) & WS_TABSTOP) == 0);
        CHECK((GetWindowLongPtrW(form.MainStatus, GWL_STYLE) & WS_TABSTOP) == 0);
    }

    TEST_CASE("Enter and Space click the focused button; the focused button is the default one")
    {
        struct Row {
            const char *Name;
            HWND TMainForm::*Button;
            UINT Key;
            const wchar_t *Status;
        };
        // The library is not linked here, so each handler leaves its own sentence, which tells
        // whose click it was. Unlink reports "Unlinked." even with nothing linked.
        const Row rows[] = {
            {"Enter on Detect", &TMainForm::DetectButton, VK_RETURN, L"Not linked, can't detect."},
            {"Space on Read", &TMainForm::ReadButton, VK_SPACE, L"Not linked, can't read."},
            {"Enter on Unlink", &TMainForm::UnlinkButton, VK_RETURN, L"Unlinked."},
            {"Space on Write", &TMainForm::WriteButton, VK_SPACE, L"Not linked, can't write."},
        };
        for (const Row &row : rows) {
            INFO(std::string(row.Name));
            WindowFixture fixture;
            TMainForm &form = fixture.Form();
            HWND button = form.*row.Button;
            SetFocus(button);
            Pump();
            CHECK((GetWindowLongPtrW(button, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
            // Link has the focus when the window opens, so this shows that the default style has
            // left it and is not just added to the new button.
            CHECK((GetWindowLongPtrW(form.LinkButton, GWL_STYLE) & BS_TYPEMASK) == BS_PUSHBUTTON);
            Key(form.Handle, row.Key);
            CHECK(fixture.Status() == row.Status);
        }
    }

    TEST_CASE("Enter in an edit clicks nothing; Space in the box toggles it and runs its handler")
    {
        WindowFixture fixture;
        TMainForm &form = fixture.Form();
        SetFocus(form.WriteEdit);
        Pump();
        Key(form.Handle, VK_RETURN);
        // The status line is still empty, so Enter did not fall through to a button such as
        // Detect, which would have left a sentence.
        CHECK(fixture.Status() == L"");
        SetFocus(form.ReadCheck);
        Pump();
        Key(form.Handle, VK_SPACE);
        // Checked before Link: the first tick reports and unchecks the box.
        CHECK(PumpUntil([&] { return !Checked(form.ReadCheck); }));
        // The box would also be unchecked if Space had done nothing. The sentence shows that it
        // was checked and that a tick ran.
        CHECK(fixture.Status() == L"Not linked, can't read.");
    }

    TEST_CASE("the window starts empty and unlinked")
    {
        WindowFixture fixture;
        TMainForm &form = fixture.Form();
        CHECK(fixture.Status() == L"");
        CHECK(Text(form.DetectLabel) == L"");
        CHECK(Text(form.ReadEdit) == L"");
        CHECK((GetWindowLongPtrW(form.ReadEdit, GWL_STYLE) & ES_READONLY) == 0);
        CHECK(Text(form.WriteEdit) == L"0000");
        CHECK_FALSE(Checked(form.ReadCheck));
        CHECK_FALSE(form.ReadTime.Enabled());
        CHECK(form.ReadTime.Interval() == 1);
        // The link and the device index are not members of the form, so this also catches state
        // left behind by an earlier window.
        CHECK(LinkIsEmpty());
        CHECK(DeviceIndex == KAVRO_NO_DEVICE);
    }

    TEST_CASE("the window opens centred on the work area")
    {
        WindowFixture fixture;
        RECT frame;
        GetWindowRect(fixture.Form().Handle, &frame);
        MONITORINFO monitor{};
        // GetMonitorInfoW fails unless the structure states its size first.
        monitor.cbSize = sizeof(monitor);
        GetMonitorInfoW(MonitorFromWindow(fixture.Form().Handle, MONITOR_DEFAULTTOPRIMARY), &monitor);
        const RECT &work = monitor.rcWork;
        // Each sum is twice the centre, which avoids halving, so a difference of 2 allows the
        // centre to be off by one pixel.
        CHECK(std::abs((frame.left + frame.right) - (work.left + work.right)) <= 2);
        CHECK(std::abs((frame.top + frame.bottom) - (work.top + work.bottom)) <= 2);
    }

    TEST_CASE("the status line is one part that reaches the right edge")
    {
        WindowFixture fixture;
        HWND status = fixture.Form().MainStatus;
        CHECK(_stricmp(ClassOf(status).c_str(), "msctls_statusbar32") == 0);
        int parts[4] = {};
        // The answer is the number of parts, whatever the size of the array. The array has room
        // for four so that surplus parts could be written too. A right edge of -1 means that the
        // part runs to the window's border.
        REQUIRE(SendMessageW(status, SB_GETPARTS, 4, reinterpret_cast<LPARAM>(parts)) == 1);
        CHECK(parts[0] == -1);
        fixture.Unlink();
        CHECK(fixture.Status() == L"Unlinked.");
        fixture.Detect();
        CHECK(fixture.Status() == L"Not linked, can't detect."); // only the last sentence remains
    }

    TEST_CASE("resizing moves the status line with the bottom edge and leaves the grid")
    {
        WindowFixture fixture;
        TMainForm &form = fixture.Form();
        // SetWindowPos takes the outer size, so the wanted client area of 420x300 is first widened
        // by the frame. The result can start at negative coordinates, hence the differences below.
        const RECT outer = winapp::WindowRectForClient(RECT{0, 0, 420, 300}, GetWindowLongW(form.Handle, GWL_STYLE),
                                                       GetWindowLongW(form.Handle, GWL_EXSTYLE), form.Dpi());
        SetWindowPos(form.Handle, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                     SWP_NOMOVE | SWP_NOZORDER);
        Pump();
        // The line keeps its height of 19 and ends at the new bottom: 300 - 19 = 281.
        CHECK(Describe(ClientRectOf(form.MainStatus, form.Handle)) == "0,281 420x19");
        CHECK(Describe(ClientRectOf(form.WriteButton, form.Handle)) == "88,104 73x25");
        CHECK(Describe(ClientRectOf(form.ReadCheck, form.Handle)) == "168,72 73x25");

        // A long sentence is clipped by a narrow window, which it does not widen.
        SetWindowPos(form.Handle, nullptr, 0, 0, 120, outer.bottom - outer.top, SWP_NOMOVE | SWP_NOZORDER);
        InstallLibrary(L"NotALibrary.txt");
        fixture.Link();
        RECT after;
        GetWindowRect(form.Handle, &after);
        CHECK(after.right - after.left == 120);
        RemoveLibrary();
    }

    TEST_CASE("a change of DPI scales the positions, the font and the client area")
    {
        WindowFixture fixture;
        TMainForm &form = fixture.Form();
        // The message alone changes no frame: the suggested rectangle keeps the
        // frame the window has and asks for the client area at the new DPI.
        RECT frame, client;
        GetWindowRect(form.Handle, &frame);
        GetClientRect(form.Handle, &client);
        // A client rectangle starts at 0,0, so its right and bottom are its width and height, and
        // what remains is the frame.
        const int frameWidth = frame.right - frame.left - client.right;
        const int frameHeight = frame.bottom - frame.top - client.bottom;
        // Each step starts from the DPI before it and the last returns to 96, so rounding errors
        // that pile up from one change to the next would show.
        for (UINT dpi : {192u, 144u, 96u}) {
            INFO(dpi << " dpi");
            RECT suggested{frame.left, frame.top, frame.left + winapp::Scale(249, dpi) + frameWidth,
                           frame.top + winapp::Scale(153, dpi) + frameHeight};
            // Windows sends the horizontal and vertical DPI in the two halves of the first
            // parameter. Sending rather than posting keeps the suggested rectangle alive while the
            // window uses it.
            SendMessageW(form.Handle, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
            Pump();
            CHECK(form.Dpi() == dpi);
            CheckLayout(form, dpi);
        }
    }

    TEST_CASE("the manifest asks for common controls 6 and per-monitor DPI awareness; the title names the file")
    {
        // The suites carry the program's resources.
        HRSRC manifest = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
        REQUIRE(manifest);
        // The resource is plain bytes with no closing zero, so the string is built with an
        // explicit length.
        const std::string text(static_cast<const char *>(LockResource(LoadResource(nullptr, manifest))),
                               SizeofResource(nullptr, manifest));
        CHECK(text.find("Microsoft.Windows.Common-Controls") != std::string::npos);
        CHECK(text.find("PerMonitorV2") != std::string::npos);

        // The buttons are those of common controls 6: their window procedure
        // lies in the side-by-side assembly of version 6, not in the system's
        // comctl32 of version 5.
        WindowFixture fixture;
        HMODULE owner = nullptr;
        // Finds the module that contains the address of the button's window procedure. The
        // reference count stays as it is, so the handle must not be freed.
        REQUIRE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(GetWindowLongPtrW(fixture.Form().LinkButton, GWLP_WNDPROC)),
                                   &owner));
        wchar_t modulePath[MAX_PATH] = {};
        GetModuleFileNameW(owner, modulePath, MAX_PATH);
        // The spelling of the path may vary in case, and the search below is in lower case.
        CharLowerW(modulePath);
        INFO(Utf8(modulePath));
        // The searched text stops after the major version, so the rest of the version number may
        // differ between systems.
        CHECK(std::wstring(modulePath).find(L"microsoft.windows.common-controls_6595b64144ccf1df_6.") != std::wstring::npos);
        using GetContextProc = HANDLE(WINAPI *)();
        using AwarenessProc = int(WINAPI *)(HANDLE);
        HMODULE user32 = GetModuleHandleW(L"user32.dll");
        // Both functions are looked up at run time, since older systems lack them and the program
        // would not start if it imported them. Without them the check is skipped.
        auto getContext = reinterpret_cast<GetContextProc>(
            reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetThreadDpiAwarenessContext")));
        auto awareness = reinterpret_cast<AwarenessProc>(
            reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetAwarenessFromDpiAwarenessContext")));
        if (getContext && awareness)
            CHECK(awareness(getContext()) == 2); // DPI_AWARENESS_PER_MONITOR_AWARE

        wchar_t path[MAX_PATH];
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        // The size is 0 when the program has no version resource, and the next call then fails the
        // test.
        std::vector<char> info(GetFileVersionInfoSizeW(path, nullptr));
        REQUIRE(GetFileVersionInfoW(path, 0, DWORD(info.size()), info.data()));
        wchar_t *description = nullptr;
        UINT length = 0;
        // The description points into the info buffer, so it is not freed and is valid only as
        // long as the buffer is.
        REQUIRE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\FileDescription",
                               reinterpret_cast<void **>(&description), &length));
        CHECK(std::wstring(description) == winapp::Title);
    }

    TEST_CASE("the error report appends a full stop when the last character sorts after it")
    {
        struct Row {
            const wchar_t *Message;
            const wchar_t *Shown;
        };
        // The last character decides by its code. A slash is 2F, just above the full stop's 2E,
        // and gets one, as do digits and letters, the accented one included. An exclamation mark
        // (21) and a quote (27) lie below and get none. An empty message has no last character and
        // stays empty.
        const Row rows[] = {
            {L"'$x' is not a valid integer value", L"'$x' is not a valid integer value."},
            {L"Done.", L"Done."},
            {L"", L""},
            {L"Stop!", L"Stop!"},
            {L"'$'", L"'$'"},
            {L"a/", L"a/."},
            {L"code 7", L"code 7."},
            {L"caf\u00e9", L"caf\u00e9."},
        };
        for (const Row &row : rows) {
            INFO(Utf8(row.Message));
            CHECK(winapp::ReportText(row.Message) == row.Shown);
        }
    }

    TEST_CASE("an error escaping a handler is reported in a box owned by the window, and the window goes on")
    {
        WindowFixture fixture;
        TMainForm &form = fixture.Form();
        fixture.Unlink();
        // The limit is static and so holds for all timers, not just for this window's.
        winapp::TTimer::AllowSources(0); // no timer to be had
        fixture.Click(form.ReadCheck);
        // Lifted before the checks, because a failed REQUIRE leaves the test at once and later
        // tests would then find no timer.
        winapp::TTimer::AllowSources(winapp::TTimer::AnySource);

        std::vector<SeenBox> boxes = fixture.TakeBoxes();
        REQUIRE(boxes.size() == 1);
        CHECK(boxes[0].Title == L"OstrelTest");
        CHECK(boxes[0].Text == L"Not enough timers available.");
        CHECK(boxes[0].Owner == form.Handle);
        CHECK(boxes[0].ErrorIcon);
        CHECK(boxes[0].Buttons == 1);
        // The sentence from before the click is still there: the failed handler wrote nothing to
        // the status line.
        CHECK(fixture.Status() == L"Unlinked.");
        // The box toggles itself before its handler runs, so the error comes too late to keep it
        // unchecked.
        CHECK(Checked(form.ReadCheck)); // the box stays checked, with no timer
        CHECK_FALSE(form.ReadTime.Enabled());

        // Another command and a second click on the box show that the error left the window
        // usable.
        fixture.Detect();
        CHECK(fixture.Status() == L"Not linked, can't detect.");
        fixture.Click(form.ReadCheck); // unchecked: nothing to stop
        CHECK(fixture.TakeBoxes().empty());
        CHECK_FALSE(Checked(form.ReadCheck));
    }
}
