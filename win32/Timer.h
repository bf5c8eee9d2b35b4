// ReadTime: ticks every millisecond for a window, delivered by its message loop.
// A system timer thread posts the tick message; from then until the tick has
// been handled, no second one is posted, so a device call slower than the
// interval lowers the tick rate and builds no backlog: ticks that came due
// meanwhile make one tick, which follows the handler at once. A posted message
// comes before input, repaints and WM_TIMER in the queue's order, so when any
// of those waits, that tick is not posted: the loop handles them first and the
// timer's next tick follows, as the system's own (lowest-priority) WM_TIMER
// would. The handler runs on the window's thread, like every other handler.
#pragma once

#include "Application.h"

#include <atomic>
#include <memory>

namespace winapp {

class TTimer {
public:
    // Where the ticks come from, tried in this order.
    enum Source : unsigned {
        Multimedia = 1,             // timeSetEvent, periodic, 1 ms resolution
        HighResolutionWaitable = 2, // a high-resolution waitable timer on a thread of its own
        Waitable = 4,               // a plain waitable timer, with the system's timer resolution at 1 ms
        AnySource = 7,
    };

    TTimer();
    ~TTimer();
    TTimer(const TTimer &) = delete;
    TTimer &operator=(const TTimer &) = delete;

    // The window that receives the ticks as `message`, with the tick's
    // generation in wParam.
    void SetWindow(HWND window, UINT message);

    // Starts or stops the ticks; the state it has already changes nothing.
    // Throws core::EOutOfResources when no source can supply a timer. Stopping
    // drops a tick that is still waiting in the queue.
    void SetEnabled(bool enabled);
    bool Enabled() const { return Running != nullptr; }
    int Interval() const { return 1; }
    // The source of the running timer, or 0.
    unsigned ActiveSource() const;

    // Call on the tick message: true when it belongs to the running timer.
    bool Accept(WPARAM generation) const;
    // Call when the tick's handler has returned: the timer may post the next.
    void Handled(WPARAM generation);

    // Restricts the sources tried by later starts (tests, benchmarks).
    static void AllowSources(unsigned sources);

private:
    struct Ticks;
    std::unique_ptr<Ticks> Running;
    HWND Window = nullptr;
    UINT Message = 0;
    WPARAM Generation = 0;

    void Start();
    void Stop();
};

} // namespace winapp
