#include "Timer.h"

#include "Exceptions.h"

#include <mmsystem.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace winapp {
namespace {

std::atomic<unsigned> AllowedSources{TTimer::AnySource};

} // namespace

// What the timer's thread shares with the window's: where to post and whether a
// tick is still waiting. Lives until the source has stopped for good.
struct TTimer::Ticks {
    HWND Window;
    UINT Message;
    WPARAM Generation;
    unsigned Kind = 0;
    std::atomic<bool> Pending{false};
    // A tick came due while one was pending.
    std::atomic<bool> Missed{false};

    UINT MultimediaId = 0;
    HANDLE Timer = nullptr;
    HANDLE StopEvent = nullptr;
    HANDLE Thread = nullptr;
    bool RaisedResolution = false;

    // On the timer's thread: one tick message at a time.
    void Post()
    {
        if (Pending.exchange(true, std::memory_order_acq_rel)) {
            Missed.store(true, std::memory_order_release);
            return;
        }
        if (!PostMessageW(Window, Message, Generation, 0))
            Pending.store(false, std::memory_order_release);
    }

    static void CALLBACK MultimediaTick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
    {
        reinterpret_cast<Ticks *>(user)->Post();
    }

    static DWORD WINAPI WaitableThread(void *parameter)
    {
        auto *ticks = static_cast<Ticks *>(parameter);
        const HANDLE handles[2] = {ticks->StopEvent, ticks->Timer};
        while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
            ticks->Post();
        return 0;
    }

    bool StartMultimedia()
    {
        // TIME_KILL_SYNCHRONOUS: once timeKillEvent returns, no callback runs.
        MultimediaId = timeSetEvent(1, 0, &MultimediaTick, reinterpret_cast<DWORD_PTR>(this),
                                    TIME_PERIODIC | TIME_CALLBACK_FUNCTION | TIME_KILL_SYNCHRONOUS);
        return MultimediaId != 0;
    }

    bool StartWaitable(bool highResolution)
    {
        Timer = CreateWaitableTimerExW(nullptr, nullptr, highResolution ? CREATE_WAITABLE_TIMER_HIGH_RESOLUTION : 0,
                                       TIMER_ALL_ACCESS);
        if (!Timer)
            return false;
        if (!highResolution)
            RaisedResolution = timeBeginPeriod(1) == TIMERR_NOERROR;
        LARGE_INTEGER due;
        due.QuadPart = -10'000; // 1 ms from now, in 100 ns units
        StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (StopEvent && SetWaitableTimer(Timer, &due, 1, nullptr, nullptr, FALSE))
            Thread = CreateThread(nullptr, 64 * 1024, &WaitableThread, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (Thread) {
            SetThreadPriority(Thread, THREAD_PRIORITY_TIME_CRITICAL);
            return true;
        }
        StopWaitable();
        return false;
    }

    void StopWaitable()
    {
        if (Thread) {
            SetEvent(StopEvent);
            WaitForSingleObject(Thread, INFINITE);
            CloseHandle(Thread);
            Thread = nullptr;
        }
        if (Timer) {
            CancelWaitableTimer(Timer);
            CloseHandle(Timer);
            Timer = nullptr;
        }
        if (StopEvent) {
            CloseHandle(StopEvent);
            StopEvent = nullptr;
        }
        if (RaisedResolution) {
            timeEndPeriod(1);
            RaisedResolution = false;
        }
    }

    bool Start(unsigned allowed)
    {
        for (unsigned kind : {unsigned(Multimedia), unsigned(HighResolutionWaitable), unsigned(Waitable)}) {
            if (!(allowed & kind))
                continue;
            const bool started = kind == Multimedia ? StartMultimedia() : StartWaitable(kind == HighResolutionWaitable);
            if (started) {
                Kind = kind;
                return true;
            }
        }
        return false;
    }

    void Stop()
    {
        if (MultimediaId) {
            timeKillEvent(MultimediaId);
            MultimediaId = 0;
        }
        StopWaitable();
    }
};

TTimer::TTimer() = default;

TTimer::~TTimer()
{
    Stop();
}

void TTimer::SetWindow(HWND window, UINT message)
{
    Window = window;
    Message = message;
}

void TTimer::SetEnabled(bool enabled)
{
    if (enabled == Enabled())
        return;
    if (enabled)
        Start();
    else
        Stop();
}

void TTimer::AllowSources(unsigned sources)
{
    AllowedSources.store(sources);
}

void TTimer::Start()
{
    auto ticks = std::make_unique<Ticks>();
    ticks->Window = Window;
    ticks->Message = Message;
    ticks->Generation = ++Generation;
    if (!ticks->Start(AllowedSources.load()))
        throw core::EOutOfResources("Not enough timers available");
    Running = std::move(ticks);
}

void TTimer::Stop()
{
    if (!Running)
        return;
    Running->Stop();
    Running.reset();
    // A tick posted before the source stopped is still in the queue: drop it.
    MSG dropped;
    while (Window && PeekMessageW(&dropped, Window, Message, Message, PM_REMOVE | PM_NOYIELD)) {
    }
}

unsigned TTimer::ActiveSource() const
{
    return Running ? Running->Kind : 0;
}

bool TTimer::Accept(WPARAM generation) const
{
    return Running && generation == Running->Generation;
}

void TTimer::Handled(WPARAM generation)
{
    // The handler may have stopped the timer, or stopped and started it again.
    if (!Accept(generation))
        return;
    // A tick that came due meanwhile follows at once, as one tick: unless the
    // user's input, a repaint or a timer of the window's waits, which a posted
    // message would hold up; then the timer's next tick comes after them.
    if (Running->Missed.exchange(false, std::memory_order_acq_rel) &&
        HIWORD(GetQueueStatus(QS_INPUT | QS_PAINT | QS_TIMER)) == 0 &&
        PostMessageW(Window, Message, generation, 0))
        return;
    Running->Pending.store(false, std::memory_order_release);
}

} // namespace winapp
