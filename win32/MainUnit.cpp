#include "MainUnit.h"

#include <commctrl.h>
#include <stdexcept>

namespace {

constexpr wchar_t WindowClass[] = L"TMainForm";
// The read timer's tick; wParam is the tick's generation.
constexpr UINT WM_READTIME = WM_APP + 1;
// The frame timer that paces ReadEdit while continuous read runs.
constexpr UINT_PTR FrameTimerId = 1;

// The form description: client area and controls at 96 dpi, in creation order,
// which is also the tab order of those that take the focus.
constexpr int ClientWidth = 249;
constexpr int ClientHeight = 153;
constexpr int StatusHeight = 19;

struct ControlSpec {
    HWND TMainForm::*Member;
    int Id;
    const wchar_t *Class;
    const wchar_t *Text;
    DWORD Style;
    DWORD ExStyle;
    int Left, Top, Width, Height;
};

constexpr DWORD Child = WS_CHILD | WS_VISIBLE;
constexpr DWORD PushButton = Child | WS_TABSTOP | BS_PUSHBUTTON | BS_NOTIFY;
constexpr DWORD Edit = Child | WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL;

const ControlSpec Grid[] = {
    {&TMainForm::DetectLabel, IdDetectLabel, L"STATIC", L"", Child | SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX, 0, 88, 40, 73, 25},
    {&TMainForm::LinkButton, IdLinkButton, L"BUTTON", L"Link", PushButton, 0, 8, 8, 73, 25},
    {&TMainForm::UnlinkButton, IdUnlinkButton, L"BUTTON", L"Unlink", PushButton, 0, 88, 8, 73, 25},
    {&TMainForm::DetectButton, IdDetectButton, L"BUTTON", L"Detect", PushButton, 0, 8, 40, 73, 25},
    {&TMainForm::ReadEdit, IdReadEdit, L"EDIT", L"", Edit, WS_EX_CLIENTEDGE, 8, 72, 73, 25},
    {&TMainForm::ReadButton, IdReadButton, L"BUTTON", L"Read", PushButton, 0, 88, 72, 73, 25},
    {&TMainForm::ReadCheck, IdReadCheck, L"BUTTON", L"Read", Child | WS_TABSTOP | BS_AUTOCHECKBOX, 0, 168, 72, 73, 25},
    {&TMainForm::WriteEdit, IdWriteEdit, L"EDIT", L"0000", Edit, WS_EX_CLIENTEDGE, 8, 104, 73, 25},
    {&TMainForm::WriteButton, IdWriteButton, L"BUTTON", L"Write", PushButton, 0, 88, 104, 73, 25},
};

constexpr DWORD FormStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD FormExStyle = 0;

HFONT CreateFormFont(UINT dpi)
{
    // "MS Sans Serif", 8 pt: 11 pixels high at 96 dpi. Where the system has no
    // such font it substitutes its own sans serif.
    return CreateFontW(-MulDiv(8, int(dpi), 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                       L"MS Sans Serif");
}

bool IsPushButton(HWND control)
{
    wchar_t name[16];
    if (!control || !GetClassNameW(control, name, 16) || lstrcmpiW(name, L"BUTTON") != 0)
        return false;
    const LONG_PTR type = GetWindowLongPtrW(control, GWL_STYLE) & BS_TYPEMASK;
    return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
}

// The push buttons carry BS_NOTIFY for BN_SETFOCUS and BN_KILLFOCUS, by which
// the focused one becomes the default button. With that style the control
// turns the second press of a double click into BN_DBLCLK instead of a press,
// and every other quick click would be lost. Passed on as the press it is, it
// pushes the button and clicks it on release, as on a plain push button.
LRESULT CALLBACK PushButtonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR)
{
    if (message == WM_LBUTTONDBLCLK)
        message = WM_LBUTTONDOWN;
    else if (message == WM_NCDESTROY)
        RemoveWindowSubclass(button, PushButtonProc, 0);
    return DefSubclassProc(button, message, wParam, lParam);
}

void RegisterWindowClass()
{
    static const ATOM atom = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = WindowClass;
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(1));
        windowClass.hIconSm = static_cast<HICON>(LoadImageW(windowClass.hInstance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                            GetSystemMetrics(SM_CXSMICON),
                                                            GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
        if (!windowClass.hIcon)
            windowClass.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
        windowClass.lpfnWndProc = DefWindowProcW;
        return RegisterClassExW(&windowClass);
    }();
    (void)atom;
}

} // namespace

class TMainForm::Controls final : public core::Form {
public:
    explicit Controls(TMainForm &form) : Window(form) {}

    void ShowStatus(const std::string &text) override { Window.ShowStatus(winapp::Widen(text)); }
    void SetDetectLabel(const std::string &caption) override
    {
        SetWindowTextW(Window.DetectLabel, winapp::Widen(caption).c_str());
    }
    void SetReadEdit(const std::string &text) override { Window.ReadEditText.SetNow(winapp::Widen(text)); }
    void SetPolledReadEdit(const std::string &text) override { Window.ReadEditText.SetPaced(winapp::Widen(text)); }
    std::string WriteEditText() const override { return winapp::Narrow(winapp::WindowText(Window.WriteEdit)); }
    bool ReadCheckChecked() const override
    {
        return SendMessageW(Window.ReadCheck, BM_GETCHECK, 0, 0) == BST_CHECKED;
    }
    // A change of state from code runs the box's handler, as a click does; the
    // control itself notifies only of clicks.
    void SetReadCheckChecked(bool checked) override
    {
        if (checked == ReadCheckChecked())
            return;
        SendMessageW(Window.ReadCheck, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
        Window.ReadCheckClick(Window.ReadCheck);
    }
    void ClickUnlinkButton() override { Window.UnlinkButtonClick(Window.UnlinkButton); }
    void SetReadTimeEnabled(bool enabled) override
    {
        if (enabled == Window.ReadTime.Enabled())
            return;
        Window.ReadTime.SetEnabled(enabled);
        if (!enabled)
            Window.ReadEditText.Flush(); // the last reading shows at once
    }

private:
    TMainForm &Window;
};

TMainForm::TMainForm() : Commands(std::make_unique<Controls>(*this))
{
    RegisterWindowClass();

    // Created hidden and empty on the primary monitor's work area, which gives
    // the window the DPI it is shown at; then sized and centred for that DPI.
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
    Handle = CreateWindowExW(FormExStyle, WindowClass, L"MainForm", FormStyle, monitor.rcWork.left,
                             monitor.rcWork.top, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!Handle)
        throw std::runtime_error("The main window could not be created");
    SetWindowLongPtrW(Handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(Handle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TMainForm::WindowProc));
    ReadTime.SetWindow(Handle, WM_READTIME);

    LayoutDpi = winapp::DpiForWindow(Handle);
    CreateControls();

    const RECT outer = winapp::WindowRectForClient(
        RECT{0, 0, winapp::Scale(ClientWidth, LayoutDpi), winapp::Scale(ClientHeight, LayoutDpi)}, FormStyle,
        FormExStyle, LayoutDpi);
    const int width = outer.right - outer.left;
    const int height = outer.bottom - outer.top;
    GetMonitorInfoW(MonitorFromWindow(Handle, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT &work = monitor.rcWork;
    SetWindowPos(Handle, nullptr, work.left + (work.right - work.left - width) / 2,
                 work.top + (work.bottom - work.top - height) / 2, width, height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    ReadEditText.Attach(ReadEdit, Handle, FrameTimerId);
}

TMainForm::~TMainForm()
{
    ReadTime.SetEnabled(false);
    if (Handle) {
        SetWindowLongPtrW(Handle, GWLP_USERDATA, 0);
        DestroyWindow(Handle);
    }
    if (FormFont)
        DeleteObject(FormFont);
}

void TMainForm::CreateControls()
{
    FormFont = CreateFormFont(LayoutDpi);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    for (const ControlSpec &spec : Grid) {
        HWND control = CreateWindowExW(spec.ExStyle, spec.Class, spec.Text, spec.Style, 0, 0, 0, 0, Handle,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.Id)), instance, nullptr);
        if (IsPushButton(control))
            SetWindowSubclass(control, PushButtonProc, 0, 0);
        this->*spec.Member = control;
    }
    // The status bar: one part, reaching the right edge (-1). It is placed by
    // the window, along the bottom of the client area, at the form's height.
    MainStatus = CreateWindowExW(0, STATUSCLASSNAMEW, L"", Child | SBARS_SIZEGRIP | CCS_NOPARENTALIGN | CCS_NORESIZE,
                                 0, 0, 0, 0, Handle, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IdMainStatus)),
                                 instance, nullptr);
    int parts[1] = {-1};
    SendMessageW(MainStatus, SB_SETPARTS, 1, reinterpret_cast<LPARAM>(parts));
    LayOut(LayoutDpi);
    NameControls();
}

void TMainForm::NameControls()
{
    // The names a screen reader speaks, the Linux window's: the push buttons
    // keep their captions; the box's caption "Read" is the Read button's too.
    using winapp::AccessibleValue;
    for (HWND button : {LinkButton, UnlinkButton, DetectButton, ReadButton, WriteButton})
        winapp::MakeAccessible(button, L"", AccessibleValue::System);
    winapp::MakeAccessible(DetectLabel, L"Detected device index", AccessibleValue::Text);
    winapp::MakeAccessible(ReadEdit, L"Read value", AccessibleValue::System);
    winapp::MakeAccessible(ReadCheck, L"Read continuously", AccessibleValue::System);
    winapp::MakeAccessible(WriteEdit, L"Value to write", AccessibleValue::System);
    winapp::MakeAccessible(MainStatus, L"Status", AccessibleValue::Text);
}

void TMainForm::LayOut(UINT dpi)
{
    LayoutDpi = dpi;
    HFONT font = CreateFormFont(dpi);
    for (const ControlSpec &spec : Grid) {
        HWND control = this->*spec.Member;
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        SetWindowPos(control, nullptr, winapp::Scale(spec.Left, dpi), winapp::Scale(spec.Top, dpi),
                     winapp::Scale(spec.Width, dpi), winapp::Scale(spec.Height, dpi),
                     SWP_NOZORDER | SWP_NOACTIVATE);
        InvalidateRect(control, nullptr, TRUE);
    }
    SendMessageW(MainStatus, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    if (FormFont && FormFont != font)
        DeleteObject(FormFont);
    FormFont = font;
    PlaceStatusBar();
}

void TMainForm::PlaceStatusBar()
{
    RECT client;
    GetClientRect(Handle, &client);
    const int height = winapp::Scale(StatusHeight, LayoutDpi);
    SetWindowPos(MainStatus, nullptr, 0, client.bottom - height, client.right, height, SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(MainStatus, nullptr, TRUE);
}

void TMainForm::RestoreFocus()
{
    SetFocus(FocusBeforeDeactivation && IsWindow(FocusBeforeDeactivation) ? FocusBeforeDeactivation : LinkButton);
}

void TMainForm::Show(int showCommand)
{
    ShowWindow(Handle, showCommand);
    UpdateWindow(Handle);
    SetFocus(LinkButton);
}

std::wstring TMainForm::StatusText() const
{
    const LRESULT length = LOWORD(SendMessageW(MainStatus, SB_GETTEXTLENGTHW, 0, 0));
    std::wstring text(size_t(length) + 1, L'\0');
    SendMessageW(MainStatus, SB_GETTEXTW, 0, reinterpret_cast<LPARAM>(text.data()));
    text.resize(size_t(length));
    return text;
}

void TMainForm::ShowStatus(const std::wstring &text)
{
    SendMessageW(MainStatus, SB_SETTEXTW, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void TMainForm::LinkButtonClick(HWND)
{
    core::LinkButtonClick(*Commands);
}

void TMainForm::UnlinkButtonClick(HWND)
{
    core::UnlinkButtonClick(*Commands);
}

void TMainForm::DetectButtonClick(HWND)
{
    core::DetectButtonClick(*Commands);
}

void TMainForm::ReadButtonClick(HWND)
{
    core::ReadButtonClick(*Commands);
}

void TMainForm::ReadCheckClick(HWND)
{
    core::ReadCheckClick(*Commands);
}

void TMainForm::WriteButtonClick(HWND)
{
    core::WriteButtonClick(*Commands);
}

void TMainForm::ReadTimeTimer(winapp::TTimer *)
{
    core::ReadTimeTimer(*Commands);
}

LRESULT CALLBACK TMainForm::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto *form = reinterpret_cast<TMainForm *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!form)
        return DefWindowProcW(window, message, wParam, lParam);
    return form->HandleMessage(message, wParam, lParam);
}

void TMainForm::OnCommand(int id, int code, HWND control)
{
    switch (code) {
    case BN_CLICKED:
        break;
    case BN_SETFOCUS:
    case BN_KILLFOCUS:
        // The focused push button is the default one: Enter clicks it, and it
        // wears the default button's frame, as in a dialog.
        if (IsPushButton(control))
            SendMessageW(control, BM_SETSTYLE, code == BN_SETFOCUS ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
        return;
    case EN_CHANGE:
        if (id == IdReadEdit)
            ReadEditText.ControlEdited();
        return;
    default:
        return;
    }
    winapp::Reporting(Handle, [&] {
        switch (id) {
        case IdLinkButton: return LinkButtonClick(control);
        case IdUnlinkButton: return UnlinkButtonClick(control);
        case IdDetectButton: return DetectButtonClick(control);
        case IdReadButton: return ReadButtonClick(control);
        case IdReadCheck: return ReadCheckClick(control);
        case IdWriteButton: return WriteButtonClick(control);
        default: return;
        }
    });
}

LRESULT TMainForm::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_READTIME:
        if (ReadTime.Accept(wParam)) {
            winapp::Reporting(Handle, [this] { ReadTimeTimer(&ReadTime); });
            ReadTime.Handled(wParam);
        }
        return 0;
    case WM_TIMER:
        if (wParam == FrameTimerId) {
            ReadEditText.OnFrame();
            return 0;
        }
        break;
    case WM_COMMAND:
        if (lParam)
            OnCommand(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
        return 0;
    case DM_GETDEFID: {
        // Asked by the dialog keyboard on Enter: the focused push button, if any.
        HWND focus = GetFocus();
        if (IsPushButton(focus) && GetParent(focus) == Handle)
            return MAKELRESULT(GetDlgCtrlID(focus), DC_HASDEFID);
        return 0;
    }
    case WM_SIZE:
        PlaceStatusBar();
        return 0;
    case WM_DPICHANGED: {
        LayOut(HIWORD(wParam));
        const RECT *suggested = reinterpret_cast<const RECT *>(lParam);
        SetWindowPos(Handle, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        ReadEditText.UpdateFramePeriod();
        return 0;
    }
    case WM_DISPLAYCHANGE:
        ReadEditText.UpdateFramePeriod();
        break;
    case WM_ACTIVATE:
        // Keep the focused control across deactivation, as a dialog does.
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus && IsChild(Handle, focus))
                FocusBeforeDeactivation = focus;
        } else if (!HIWORD(wParam)) {
            RestoreFocus();
        }
        return 0;
    case WM_SETFOCUS:
        // The form itself takes no keys: the focus goes on to its control.
        RestoreFocus();
        return 0;
    case WM_DESTROY:
        ReadTime.SetEnabled(false);
        if (QuitOnClose)
            PostQuitMessage(0);
        return 0;
    case WM_NCDESTROY: {
        HWND window = Handle;
        Handle = nullptr;
        return DefWindowProcW(window, message, wParam, lParam);
    }
    default:
        break;
    }
    return DefWindowProcW(Handle, message, wParam, lParam);
}
