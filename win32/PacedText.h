// The text of ReadEdit while continuous read runs: a tick may bring a new
// reading every millisecond, but the display shows one frame every 1/60 s or
// so. Readings are kept here and the control is updated at most once per frame,
// with the latest one, and only when it differs from what the control shows;
// every update repaints the control and tells accessibility clients, which are
// the costly part of a tick.
#pragma once

#include "Application.h"

#include <string>

namespace winapp {

class PacedText {
public:
    // The control whose text is paced, and the window and timer ID of the
    // frame timer (a WM_TIMER of `window`, handled by calling OnFrame).
    void Attach(HWND control, HWND window, UINT_PTR timerId);

    // Sets the text at once and forgets a reading that waits for its frame.
    void SetNow(const std::wstring &text);
    // Keeps a reading; shows it now when a frame has passed since the last
    // update, else with the next frame.
    void SetPaced(const std::wstring &text);
    // Shows a waiting reading at once (continuous read has stopped).
    void Flush();
    // The frame timer's WM_TIMER.
    void OnFrame();

    // The user changed the control's text: the next reading is shown whatever it is.
    void ControlEdited();
    // The window moved to another monitor, or the display mode changed.
    void UpdateFramePeriod();

    // Control updates made since start (benchmarks).
    unsigned long long Updates() const { return UpdateCount; }

private:
    HWND Control = nullptr;
    HWND Window = nullptr;
    UINT_PTR TimerId = 0;
    std::wstring Shown;
    std::wstring Waiting;
    bool HasWaiting = false;
    bool FrameTimerRunning = false;
    bool ShownKnown = true;
    bool Updating = false;
    LONGLONG Period = 0; // performance-counter ticks per frame
    LONGLONG LastUpdate = 0; // performance-counter ticks
    unsigned long long UpdateCount = 0;

    void Show(const std::wstring &text);
    void StopFrameTimer();
};

// The refresh rate of the monitor the window is on, in frames per second; 60
// when the system does not say.
unsigned RefreshRate(HWND window);

} // namespace winapp
