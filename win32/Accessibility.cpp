#include "Accessibility.h"

#include <commctrl.h>
#include <oleacc.h>

#include <new>

// Dynamic Annotation (IAccPropServices::SetHwndPropStr) would name a control
// without a wrapper, but the system must then merge the annotation into the
// objects it hands out, which not every implementation of Active Accessibility
// does (Wine's returns E_NOTIMPL). Answering WM_GETOBJECT with the standard
// object wrapped works wherever clients ask the window itself, which they all do.

// Interface IDs come from __uuidof: the 64-bit mingw-w64 liboleacc.a resolves
// IID_IAccessible to an import thunk, not to the GUID.

namespace winapp {
namespace {

constexpr UINT_PTR SubclassId = 0x0A11; // this file's subclass of a control

struct ControlAccess {
    std::wstring Name;
    AccessibleValue Value;
};

bool IsSelf(const VARIANT &child)
{
    return child.vt == VT_I4 && child.lVal == CHILDID_SELF;
}

// The role the system's object for this kind of standard control has; 0 for a
// kind this file does not know.
LONG ClassRole(HWND control)
{
    wchar_t name[32] = {};
    if (!GetClassNameW(control, name, 32))
        return 0;
    if (lstrcmpiW(name, WC_BUTTONW) == 0) {
        switch (GetWindowLongPtrW(control, GWL_STYLE) & BS_TYPEMASK) {
        case BS_PUSHBUTTON:
        case BS_DEFPUSHBUTTON: return ROLE_SYSTEM_PUSHBUTTON;
        case BS_CHECKBOX:
        case BS_AUTOCHECKBOX:
        case BS_3STATE:
        case BS_AUTO3STATE: return ROLE_SYSTEM_CHECKBUTTON;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON: return ROLE_SYSTEM_RADIOBUTTON;
        default: return 0;
        }
    }
    if (lstrcmpiW(name, WC_STATICW) == 0)
        return ROLE_SYSTEM_STATICTEXT;
    if (lstrcmpiW(name, WC_EDITW) == 0)
        return ROLE_SYSTEM_TEXT;
    if (lstrcmpiW(name, STATUSCLASSNAMEW) == 0)
        return ROLE_SYSTEM_STATUSBAR;
    return 0;
}

// A control's client object: the system's, with the control's own name and
// value. Holds the window handle only, so it outlives the window harmlessly:
// asked after the window is gone, it answers as the system's object does.
class NamedAccessible final : public IAccessible, public IOleWindow {
public:
    NamedAccessible(HWND control, IAccessible *system, const ControlAccess &access)
        : Control(control), System(system), Name(access.Name), Value(access.Value)
    {
    }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override
    {
        if (!object)
            return E_POINTER;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IDispatch) || iid == __uuidof(IAccessible))
            *object = static_cast<IAccessible *>(this);
        else if (iid == __uuidof(IOleWindow))
            *object = static_cast<IOleWindow *>(this);
        else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&References)); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const LONG left = InterlockedDecrement(&References);
        if (left == 0)
            delete this;
        return ULONG(left);
    }

    // IDispatch: the system object's type information, calling this object's
    // methods, so that a late-bound client gets the same answers.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *count) override { return System->GetTypeInfoCount(count); }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo **info) override
    {
        return System->GetTypeInfo(index, locale, info);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR *names, UINT count, LCID locale,
                                            DISPID *ids) override
    {
        return System->GetIDsOfNames(iid, names, count, locale, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID iid, LCID locale, WORD flags, DISPPARAMS *parameters,
                                     VARIANT *result, EXCEPINFO *exception, UINT *argumentError) override
    {
        if (iid != IID_NULL)
            return DISP_E_UNKNOWNINTERFACE;
        ITypeInfo *info = nullptr;
        HRESULT hr = System->GetTypeInfo(0, locale, &info);
        if (FAILED(hr))
            return hr;
        hr = DispInvoke(static_cast<IAccessible *>(this), info, member, flags, parameters, result, exception,
                        argumentError);
        info->Release();
        return hr;
    }

    // IAccessible: the name, role, value and state are this control's; the rest,
    // and everything about child elements (a status bar's parts), the system's.
    HRESULT STDMETHODCALLTYPE get_accParent(IDispatch **parent) override { return System->get_accParent(parent); }
    HRESULT STDMETHODCALLTYPE get_accChildCount(long *count) override { return System->get_accChildCount(count); }
    HRESULT STDMETHODCALLTYPE get_accChild(VARIANT child, IDispatch **element) override
    {
        return System->get_accChild(child, element);
    }
    HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR *name) override
    {
        if (!IsSelf(child) || Name.empty())
            return System->get_accName(child, name);
        return Answer(Name, name);
    }
    HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR *value) override
    {
        if (!IsSelf(child) || Value != AccessibleValue::Text || !IsWindow(Control))
            return System->get_accValue(child, value);
        return Answer(WindowText(Control), value);
    }
    HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR *description) override
    {
        return System->get_accDescription(child, description);
    }
    // The system's role; where it has no object for the control's class and
    // answers with the generic "client" (Wine), the role its object for that
    // class has on Windows.
    HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT *role) override
    {
        const HRESULT hr = System->get_accRole(child, role);
        if (hr == S_OK && IsSelf(child) && role->vt == VT_I4 && role->lVal == ROLE_SYSTEM_CLIENT) {
            if (const LONG own = ClassRole(Control))
                role->lVal = own;
        }
        return hr;
    }
    // The system's state, with a check box's check where the system's generic
    // object leaves it out.
    HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT *state) override
    {
        const HRESULT hr = System->get_accState(child, state);
        if (hr != S_OK || !IsSelf(child) || state->vt != VT_I4 || ClassRole(Control) != ROLE_SYSTEM_CHECKBUTTON)
            return hr;
        const LRESULT check = SendMessageW(Control, BM_GETCHECK, 0, 0);
        if (check == BST_CHECKED)
            state->lVal |= STATE_SYSTEM_CHECKED;
        else if (check == BST_INDETERMINATE)
            state->lVal |= STATE_SYSTEM_MIXED;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT child, BSTR *help) override
    {
        return System->get_accHelp(child, help);
    }
    HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR *file, VARIANT child, long *topic) override
    {
        return System->get_accHelpTopic(file, child, topic);
    }
    HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT child, BSTR *shortcut) override
    {
        return System->get_accKeyboardShortcut(child, shortcut);
    }
    HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT *child) override { return System->get_accFocus(child); }
    HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT *children) override
    {
        return System->get_accSelection(children);
    }
    HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR *action) override
    {
        return System->get_accDefaultAction(child, action);
    }
    HRESULT STDMETHODCALLTYPE accSelect(long flags, VARIANT child) override { return System->accSelect(flags, child); }
    HRESULT STDMETHODCALLTYPE accLocation(long *left, long *top, long *width, long *height, VARIANT child) override
    {
        return System->accLocation(left, top, width, height, child);
    }
    HRESULT STDMETHODCALLTYPE accNavigate(long direction, VARIANT start, VARIANT *end) override
    {
        return System->accNavigate(direction, start, end);
    }
    HRESULT STDMETHODCALLTYPE accHitTest(long left, long top, VARIANT *child) override
    {
        return System->accHitTest(left, top, child);
    }
    HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override { return System->accDoDefaultAction(child); }
    HRESULT STDMETHODCALLTYPE put_accName(VARIANT child, BSTR name) override
    {
        return System->put_accName(child, name);
    }
    HRESULT STDMETHODCALLTYPE put_accValue(VARIANT child, BSTR value) override
    {
        return System->put_accValue(child, value);
    }

    // IOleWindow: the control, for WindowFromAccessibleObject.
    HRESULT STDMETHODCALLTYPE GetWindow(HWND *window) override
    {
        if (!window)
            return E_POINTER;
        *window = Control;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

private:
    ~NamedAccessible() { System->Release(); }

    static HRESULT Answer(const std::wstring &text, BSTR *out)
    {
        if (!out)
            return E_POINTER;
        *out = SysAllocStringLen(text.data(), UINT(text.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    LONG References = 1;
    HWND Control;
    IAccessible *System;
    std::wstring Name;
    AccessibleValue Value;
};

// The control's client object for an accessibility client: an LRESULT of
// LresultFromObject, or 0 to let the system answer.
LRESULT ClientObject(HWND control, WPARAM flags, const ControlAccess &access)
{
    IAccessible *system = nullptr;
    if (FAILED(CreateStdAccessibleObject(control, OBJID_CLIENT, __uuidof(IAccessible),
                                         reinterpret_cast<void **>(&system))))
        return 0;
    auto *named = new (std::nothrow) NamedAccessible(control, system, access);
    if (!named) {
        system->Release();
        return 0;
    }
    const LRESULT result = LresultFromObject(__uuidof(IAccessible), flags, static_cast<IAccessible *>(named));
    named->Release();
    // A failure (no COM apartment on this thread) leaves the system's object.
    return FAILED(HRESULT(result)) ? 0 : result;
}

LRESULT CALLBACK AccessibleControlProc(HWND control, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                       DWORD_PTR data)
{
    auto *access = reinterpret_cast<ControlAccess *>(data);
    switch (message) {
    case WM_GETOBJECT:
        // The object ID is a 32-bit value, whatever the width of lParam.
        if (static_cast<DWORD>(lParam) == static_cast<DWORD>(OBJID_CLIENT)) {
            if (const LRESULT object = ClientObject(control, wParam, *access))
                return object;
        }
        break;
    case WM_SETTEXT: {
        if (access->Value != AccessibleValue::Text)
            break;
        // The text is this control's value: a client hears of a change as a
        // value change (the system announces only a name change).
        const std::wstring before = WindowText(control);
        const LRESULT result = DefSubclassProc(control, message, wParam, lParam);
        if (WindowText(control) != before)
            NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, control, OBJID_CLIENT, CHILDID_SELF);
        return result;
    }
    case WM_NCDESTROY:
        RemoveWindowSubclass(control, AccessibleControlProc, SubclassId);
        delete access;
        break;
    default:
        break;
    }
    return DefSubclassProc(control, message, wParam, lParam);
}

} // namespace

void MakeAccessible(HWND control, const std::wstring &name, AccessibleValue value)
{
    auto *access = new ControlAccess{name, value};
    if (!SetWindowSubclass(control, AccessibleControlProc, SubclassId, reinterpret_cast<DWORD_PTR>(access)))
        delete access;
}

ComApartment::ComApartment()
{
    // S_FALSE: the thread was in this kind of apartment already; either way the
    // call is paired with CoUninitialize. RPC_E_CHANGED_MODE: a multithreaded one.
    Entered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

ComApartment::~ComApartment()
{
    if (Entered)
        CoUninitialize();
}

} // namespace winapp
