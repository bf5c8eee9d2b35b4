/*
 * Limits how often a control's text is rewritten, using the performance counter and a one-shot
 * window timer. A paced text goes straight to the control if a frame period has passed since the
 * last update; otherwise it waits, later ones replacing it, until the timer message or a flush
 * shows it. Attach must come first, since it supplies the window, the timer ID and the period.
 */
#include "PacedText.h"

#include "Application.h"

namespace winapp {
namespace {

LONGLONG Now()
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

LONGLONG CounterFrequency()
{
    // The frequency is fixed while the system runs, so one query serves every later call.
    static const LONGLONG frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return value.QuadPart;
    }();
    return frequency;
}

} // namespace

unsigned RefreshRate(HWND window)
{
    MONITORINFOEXW monitor{};
    monitor.cbSize = sizeof(monitor);
    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    const wchar_t *device = nullptr;
    if (GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor))
        device = monitor.szDevice;
    if (EnumDisplaySettingsW(device, ENUM_CURRENT_SETTINGS, &mode) && mode.dmDisplayFrequency > 1)
        return mode.dmDisplayFrequency;
    return 60; // 0 and 1 stand for the hardware's default rate
}

void PacedText::Attach(HWND control, HWND window, UINT_PTR timerId)
{
    Control = control;
    Window = window;
    TimerId = timerId;
    Shown = WindowText(control);
    ShownKnown = true;
    UpdateFramePeriod();
}

void PacedText::ControlEdited()
{
    // Setting the text can itself raise a change notification; Updating keeps that from counting
    // as a user's edit.
    if (!Updating)
        ShownKnown = false;
}

void PacedText::UpdateFramePeriod()
{
    Period = CounterFrequency() / RefreshRate(Window);
}

void PacedText::SetNow(const std::wstring &text)
{
    HasWaiting = false;
    Waiting.clear();
    StopFrameTimer();
    Show(text);
}

void PacedText::SetPaced(const std::wstring &text)
{
    if (FrameTimerRunning) {
        Waiting = text;
        HasWaiting = true;
        return;
    }
    if (ShownKnown && text == Shown)
        return;
    const LONGLONG due = LastUpdate + Period - Now();
    if (due <= 0) {
        Show(text);
        return;
    }
    Waiting = text;
    HasWaiting = true;
    // At 10,000,000 counts per second and 60 Hz, Period is 166,666; 50,000 counts after an update,
    // 116,666 remain, giving 11 + 1 = 12 ms. The added 1 makes up for the truncation.
    const UINT milliseconds = UINT(due * 1000 / CounterFrequency()) + 1;
    FrameTimerRunning = SetTimer(Window, TimerId, milliseconds, nullptr) != 0;
    // Without a timer no frame would come, so the text is shown early rather than left waiting.
    if (!FrameTimerRunning)
        Flush();
}

void PacedText::Flush()
{
    StopFrameTimer();
    if (HasWaiting) {
        HasWaiting = false;
        if (!ShownKnown || Waiting != Shown)
            Show(Waiting);
    }
}

void PacedText::OnFrame()
{
    Flush();
}

void PacedText::Show(const std::wstring &text)
{
    // Set even when equal: SetNow replaces the content whatever the user typed.
    Updating = true;
    SetWindowTextW(Control, text.c_str());
    Updating = false;
    Shown = text;
    ShownKnown = true;
    LastUpdate = Now();
    ++UpdateCount;
}

void PacedText::StopFrameTimer()
{
    if (FrameTimerRunning) {
        KillTimer(Window, TimerId);
        FrameTimerRunning = false;
    }
}

} // namespace winapp
