// When the next reading is due: a loop that samples every interval (the
// server's acquisition, watch) asks its pacer before each read. Interval k is
// due k intervals after the start, so lateness never adds up; a wake that
// comes late takes the latest interval due and passes over those it came late
// by. The pacer sleeps on the system's alarm and, for an interval too short
// for the system's sleeps (below 1 ms), spins the last stretch before each due
// time: Windows' sleeps are coarse. With no interval it is free-running: each
// wait returns at once, so each read starts when the last one returned.
#pragma once

#include "System.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace os {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;
    enum class Wake { Tick, Stop, Timeout, Interrupted };

    // Intervals shorter than this spin the system's coarseness before each due time.
    static constexpr std::uint64_t SpinBelowUs = 1000;

    // Every `intervalUs` microseconds from `start`, the first interval at
    // once; 0 is free-running. Throws core::EOutOfResources when the system
    // gives no timer.
    Pacer(std::uint64_t intervalUs, Clock::time_point start);

    // Waits for the next interval due: Tick then, with Interval() and
    // PassedOver() told. Stop once a stop has been requested (also before the
    // call); Timeout at `deadlineUs` from the start when no interval falls due
    // before it; Interrupted when Interrupt was called since the last wake of
    // that kind.
    Wake Wait(std::optional<std::int64_t> deadlineUs = std::nullopt);
    // From any thread: the wait under way, or the next one, returns
    // Interrupted at once.
    void Interrupt();

    std::uint64_t IntervalUs() const { return Every; }
    // The interval of the last tick (free-running: the tick's number), from 0.
    std::uint64_t Interval() const { return Last; }
    // The intervals passed over so far, before the last tick's.
    std::uint64_t PassedOver() const { return Skipped; }
    // When the last tick came, in microseconds from the start: the time to
    // stamp its sample with, since the read follows at once.
    std::int64_t TickUs() const { return At; }
    // How late the last tick came after its interval was due (0 free-running).
    std::int64_t LatenessUs() const { return Late; }

private:
    Clock::time_point Due(std::uint64_t interval) const
    {
        return Start + std::chrono::microseconds(std::int64_t(interval * Every));
    }
    // The latest interval due at `now`.
    std::uint64_t DueAt(Clock::time_point now) const;
    Wake Tick(std::uint64_t interval, Clock::time_point now);
    // Sleeps on the alarm until `until`: how the wait ends early, if it does.
    std::optional<Wake> Sleep(Clock::time_point until);
    // Windows, whole milliseconds: sleeps on the periodic timer until `due`.
    std::optional<Wake> SleepPeriodic(Clock::time_point due);

    const std::uint64_t Every;
    const Clock::time_point Start;
    std::optional<Alarm> Sleeper; // none free-running
    // On Windows an interval of whole milliseconds sleeps on a periodic
    // timer, which the system keeps to its period: an alarm set again for
    // each due time wakes up to a millisecond late there.
    std::optional<PeriodicTimer> Periodic;
    std::atomic<bool> Interrupted{false};
    bool Started = false;
    std::uint64_t Last = 0;
    std::uint64_t Skipped = 0;
    std::int64_t Late = 0;
    std::int64_t At = 0;
};

} // namespace os
