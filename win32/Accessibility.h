// The window's controls to screen readers: Active Accessibility (the IAccessible
// objects NVDA, JAWS and Narrator's legacy path ask for) with the names a reader
// speaks, over the system's own accessible objects for the standard controls.
#pragma once

#include "Application.h"

#include <string>

namespace winapp {

// What a control's accessible value is.
enum class AccessibleValue {
    System, // the system's: an edit's text, none for a button
    Text, // the control's text, as shown (a label, a status bar's message)
};

// Gives a standard control the accessible name `name` (empty: the name the
// system gives it, a button's caption), the value `value`, and the role the
// system's object for its kind of control has. Nothing visible changes: the
// control answers WM_GETOBJECT for its client object with the system's object,
// wrapped to give the name (and, where the system has none for the control's
// class, the role). A change of a Text value made with WM_SETTEXT is announced
// as a value change. Undone when the control is destroyed.
void MakeAccessible(HWND control, const std::wstring &name, AccessibleValue value);

// The calling thread in a single-threaded COM apartment for the lifetime of the
// object, so that a window's accessible objects reach other processes. A thread
// already in an apartment stays in it.
class ComApartment {
public:
    ComApartment();
    ~ComApartment();
    ComApartment(const ComApartment &) = delete;
    ComApartment &operator=(const ComApartment &) = delete;

private:
    bool Entered = false;
};

} // namespace winapp
