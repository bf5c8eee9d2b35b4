#include "Pacer.h"

#include <algorithm>

namespace os {

Pacer::Pacer(std::uint64_t intervalUs, Clock::time_point start) : Every(intervalUs), Start(start)
{
    if (Every == 0)
        return;
#ifdef _WIN32
    if (Every % 1000 == 0 && Every / 1000 <= 0xFFFFFFFFu) {
        Periodic.emplace(std::uint32_t(Every / 1000));
        Periodic->Wait(); // its first expiration, at once: the start
        return;
    }
#endif
    Sleeper.emplace();
}

void Pacer::Interrupt()
{
    Interrupted = true;
    if (Sleeper)
        Sleeper->Interrupt();
}

std::uint64_t Pacer::DueAt(Clock::time_point now) const
{
    if (now <= Start)
        return 0;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - Start).count();
    return std::uint64_t(elapsed) / Every;
}

Pacer::Wake Pacer::Tick(std::uint64_t interval, Clock::time_point now)
{
    Skipped += Started ? interval - Last - 1 : interval;
    At = std::chrono::duration_cast<std::chrono::microseconds>(now - Start).count();
    Late = Every == 0 ? 0 : At - std::int64_t(interval * Every);
    Last = interval;
    Started = true;
    return Wake::Tick;
}

std::optional<Pacer::Wake> Pacer::Sleep(Clock::time_point until)
{
    switch (Sleeper->SleepUntil(until)) {
    case Alarm::Wake::Stop:
        return Wake::Stop;
    case Alarm::Wake::Interrupted:
        // An interrupt already taken at the start of a wait leaves its wake
        // behind in the alarm: that one is no news.
        if (Interrupted.exchange(false))
            return Wake::Interrupted;
        return std::nullopt;
    case Alarm::Wake::Due:
        break;
    }
    return std::nullopt;
}

// The timer's expirations fall due with the intervals (it started with the
// pacer); one that comes a little before its due time is followed by a spin
// to it, and the wait is cut in slices so that an interrupt ends it soon.
std::optional<Pacer::Wake> Pacer::SleepPeriodic(Clock::time_point due)
{
    constexpr std::int64_t SliceMs = 10;
    const auto spin = std::chrono::microseconds(std::min<std::uint64_t>(Every, SpinBelowUs));
    while (true) {
        Clock::time_point now = Clock::now();
        if (now >= due)
            return std::nullopt;
        if (due - now < spin) {
            while (Clock::now() < due)
                if (Interrupted.exchange(false))
                    return Wake::Interrupted;
            return std::nullopt;
        }
        switch (Periodic->Wait(SliceMs)) {
        case PeriodicTimer::Wake::Stop:
            return Wake::Stop;
        case PeriodicTimer::Wake::Tick:
        case PeriodicTimer::Wake::Timeout:
            break;
        }
        if (Interrupted.exchange(false))
            return Wake::Interrupted;
    }
}

Pacer::Wake Pacer::Wait(std::optional<std::int64_t> deadlineUs)
{
    if (StopRequested())
        return Wake::Stop;
    if (Interrupted.exchange(false))
        return Wake::Interrupted;
    const std::uint64_t next = Started ? Last + 1 : 0;
    if (Every == 0)
        return Tick(next, Clock::now());

    const Clock::time_point deadline =
        deadlineUs ? Start + std::chrono::microseconds(*deadlineUs) : Clock::time_point::max();
    Clock::time_point now = Clock::now();
    std::uint64_t interval = std::max(next, DueAt(now));
    const Clock::time_point due = Due(interval);
    if (due > deadline && now < deadline) {
        // Nothing falls due before the deadline: sleep to it.
        while (Clock::now() < deadline)
            if (const std::optional<Wake> early = Periodic ? SleepPeriodic(deadline) : Sleep(deadline))
                return *early;
        return Wake::Timeout;
    }
    if (due > deadline)
        return Wake::Timeout;
    if (now < due && Periodic) {
        if (const std::optional<Wake> early = SleepPeriodic(due))
            return *early;
        now = Clock::now();
    } else if (now < due) {
        // Short intervals wake early by the system's coarseness and spin the rest.
        const Clock::time_point wake = Every < SpinBelowUs ? due - Alarm::Coarseness() : due;
        while (now < wake) {
            if (const std::optional<Wake> early = Sleep(wake))
                return *early;
            now = Clock::now();
        }
        while (now < due) {
            if (StopRequested())
                return Wake::Stop;
            if (Interrupted.exchange(false))
                return Wake::Interrupted;
            now = Clock::now();
        }
    }
    // A wake that came late takes the latest interval due by then.
    interval = std::max(interval, DueAt(now));
    return Tick(interval, now);
}

} // namespace os
