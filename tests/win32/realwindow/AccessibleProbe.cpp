// Asks the running OstrelTest window's controls what a screen reader asks them,
// through Active Accessibility: each control's client object
// (AccessibleObjectFromWindow with OBJID_CLIENT), its name, role, value and
// whether it is checked. One line per control, in the window's order:
//   CONTROL|NAME|ROLE|VALUE|STATE
// with "(none)" for no name or no value, and STATE "checked" or "-".
// Built for the window's architecture, and as a 32-bit program for the 64-bit
// window too. The interface's ID comes from __uuidof, as in the window: the
// 64-bit mingw-w64 liboleacc.a resolves IID_IAccessible to an import thunk,
// not to the GUID, and a 64-bit probe asking for that would read no names.
//   AccessibleProbe
#include "MainUnit.h"

#include <oleacc.h>

#include <cstdio>
#include <string>

namespace {

struct Control {
    const char *Name;
    int Id;
};

const Control Controls[] = {
    {"DetectLabel", IdDetectLabel}, {"LinkButton", IdLinkButton}, {"UnlinkButton", IdUnlinkButton},
    {"DetectButton", IdDetectButton}, {"ReadEdit", IdReadEdit}, {"ReadButton", IdReadButton},
    {"ReadCheck", IdReadCheck}, {"WriteEdit", IdWriteEdit}, {"WriteButton", IdWriteButton},
    {"MainStatus", IdMainStatus},
};

// The roles of the window's kinds of control, in the words of Windows' English
// role texts; the number for any other.
std::string RoleText(const VARIANT &role)
{
    if (role.vt != VT_I4)
        return "(none)";
    switch (role.lVal) {
    case ROLE_SYSTEM_PUSHBUTTON: return "push button";
    case ROLE_SYSTEM_CHECKBUTTON: return "check box";
    case ROLE_SYSTEM_TEXT: return "editable text";
    case ROLE_SYSTEM_STATICTEXT: return "static text";
    case ROLE_SYSTEM_STATUSBAR: return "status bar";
    case ROLE_SYSTEM_CLIENT: return "client";
    default: return "role " + std::to_string(role.lVal);
    }
}

std::string Utf8(const wchar_t *text, int length)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string result(size_t(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, length, result.data(), size, nullptr, nullptr);
    return result;
}

// A text property: "(none)" unless the object answers S_OK with a string.
std::string Text(HRESULT hr, BSTR text)
{
    std::string result = hr == S_OK && text ? Utf8(text, int(SysStringLen(text))) : "(none)";
    SysFreeString(text);
    return result;
}

std::string Describe(HWND control)
{
    IAccessible *object = nullptr;
    const HRESULT hr = AccessibleObjectFromWindow(control, DWORD(OBJID_CLIENT), __uuidof(IAccessible),
                                                  reinterpret_cast<void **>(&object));
    if (FAILED(hr) || !object) {
        char code[16];
        std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(hr));
        return std::string("(no object: ") + code + ")";
    }
    VARIANT self;
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR name = nullptr;
    BSTR value = nullptr;
    VARIANT role;
    VARIANT state;
    VariantInit(&role);
    VariantInit(&state);
    const HRESULT named = object->get_accName(self, &name);
    const std::string nameText = Text(named, name);
    const HRESULT valued = object->get_accValue(self, &value);
    const std::string valueText = Text(valued, value);
    if (object->get_accRole(self, &role) != S_OK)
        VariantClear(&role);
    const bool checked = object->get_accState(self, &state) == S_OK && state.vt == VT_I4 &&
                         (state.lVal & STATE_SYSTEM_CHECKED);
    object->Release();
    return nameText + "|" + RoleText(role) + "|" + valueText + "|" + (checked ? "checked" : "-");
}

} // namespace

int main()
{
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HWND window = FindWindowW(L"TMainForm", L"MainForm");
    if (!window) {
        std::fprintf(stderr, "AccessibleProbe: no window MainForm\n");
        return 1;
    }
    for (const Control &control : Controls) {
        HWND handle = GetDlgItem(window, control.Id);
        std::printf("%s|%s\n", control.Name, handle ? Describe(handle).c_str() : "(no control)");
    }
    CoUninitialize();
    return 0;
}
