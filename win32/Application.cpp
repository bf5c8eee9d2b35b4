#include "Application.h"

#include <commctrl.h>
#include <shellapi.h>

namespace winapp {
namespace {

// Looks an entry point of a system library up by name, so that the program
// still starts on systems that lack it.
template <typename Proc>
Proc SystemProc(const wchar_t *module, const char *name)
{
    HMODULE handle = GetModuleHandleW(module);
    if (!handle)
        return nullptr;
    return reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(::GetProcAddress(handle, name)));
}

} // namespace

std::wstring Widen(std::string_view utf8)
{
    if (utf8.empty())
        return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring text(size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), text.data(), length);
    return text;
}

std::wstring WindowText(HWND window)
{
    const int length = GetWindowTextLengthW(window);
    std::wstring text(size_t(length) + 1, L'\0');
    text.resize(size_t(GetWindowTextW(window, text.data(), length + 1)));
    return text;
}

std::string Narrow(std::wstring_view utf16)
{
    if (utf16.empty())
        return {};
    const int length = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0, nullptr, nullptr);
    std::string text(size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), text.data(), length, nullptr, nullptr);
    return text;
}

std::wstring ReportText(std::wstring_view message)
{
    std::wstring text(message);
    if (!text.empty() && text.back() > L'.')
        text += L'.';
    return text;
}

void ShowException(HWND owner, const std::exception &error)
{
    const std::wstring text = ReportText(Widen(error.what()));
    MessageBoxW(owner, text.c_str(), Title, MB_ICONERROR | MB_OK);
}

void InitPlatform()
{
    // The manifest asks for per-monitor (v2) awareness; these calls only matter
    // where the system did not read that part of it. Each fails harmlessly when
    // the awareness is set already.
    using SetContextProc = BOOL(WINAPI *)(HANDLE);
    using SetAwareProc = BOOL(WINAPI *)();
    if (auto setContext = SystemProc<SetContextProc>(L"user32.dll", "SetProcessDpiAwarenessContext")) {
        // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
        if (!setContext(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4))))
            setContext(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-3))); // per monitor, v1
    } else if (auto setAware = SystemProc<SetAwareProc>(L"user32.dll", "SetProcessDPIAware")) {
        setAware();
    }

    INITCOMMONCONTROLSEX classes{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
    InitCommonControlsEx(&classes);
}

void SetTaskBarIdentity()
{
    // Windows names an application's task-bar entry, its jump list and its
    // pinned button after the executable's description ("OstrelTest", in the
    // version resource); the explicit model ID keeps every window of the process
    // in that one entry even when the file is renamed or started by another path.
    using SetIdProc = HRESULT(WINAPI *)(PCWSTR);
    HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!shell)
        shell = LoadLibraryW(L"shell32.dll");
    if (!shell)
        return;
    if (auto setId = reinterpret_cast<SetIdProc>(
            reinterpret_cast<void (*)()>(::GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID"))))
        setId(L"OstrelTest.OstrelTest");
}

UINT DpiForWindow(HWND window)
{
    using GetDpiProc = UINT(WINAPI *)(HWND);
    static const auto getDpi = SystemProc<GetDpiProc>(L"user32.dll", "GetDpiForWindow");
    if (getDpi) {
        if (const UINT dpi = getDpi(window))
            return dpi;
    }
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? UINT(dpi) : USER_DEFAULT_SCREEN_DPI;
}

RECT WindowRectForClient(RECT client, DWORD style, DWORD exStyle, UINT dpi)
{
    using AdjustProc = BOOL(WINAPI *)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto adjustForDpi = SystemProc<AdjustProc>(L"user32.dll", "AdjustWindowRectExForDpi");
    RECT outer = client;
    if (!adjustForDpi || !adjustForDpi(&outer, style, FALSE, exStyle, dpi)) {
        outer = client;
        AdjustWindowRectEx(&outer, style, FALSE, exStyle);
    }
    return outer;
}

int Scale(int pixelsAt96, UINT dpi)
{
    return MulDiv(pixelsAt96, int(dpi), USER_DEFAULT_SCREEN_DPI);
}

void Dispatch(HWND window, MSG &message)
{
    if (window && IsDialogMessageW(window, &message))
        return;
    TranslateMessage(&message);
    DispatchMessageW(&message);
}

int RunMessageLoop(HWND window)
{
    MSG message;
    BOOL got;
    while ((got = GetMessageW(&message, nullptr, 0, 0)) != 0) {
        if (got == -1)
            return 1;
        Dispatch(window, message);
    }
    return int(message.wParam);
}

} // namespace winapp
