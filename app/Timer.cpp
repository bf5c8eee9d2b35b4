/*
 * Turns expirations of a kernel timer into Timer signals on the event loop. SetEnabled arms or
 * disarms one timerfd, created at the first start with a positive interval and kept until
 * destruction. The notifier watching it calls Expired, which reads the descriptor and emits Timer.
 */
#include "Timer.h"

#include "Exceptions.h"

#include <QSocketNotifier>
#include <cstdint>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

namespace app {

TTimer::TTimer(QObject *parent) : QObject(parent) {}

TTimer::~TTimer()
{
    // The notifier watches the descriptor, so it goes before the descriptor is closed.
    Notifier.reset();
    if (TimerFd >= 0)
        ::close(TimerFd);
}

void TTimer::SetInterval(int milliseconds)
{
    IntervalMs = milliseconds;
}

void TTimer::SetEnabled(bool enabled)
{
    if (enabled == IsEnabled)
        return;
    if (enabled)
        Start();
    else
        Stop();
}

void TTimer::Start()
{
    if (IntervalMs <= 0) {
        IsEnabled = true; // enabled, but a zero interval never ticks
        return;
    }
    if (TimerFd < 0) {
        TimerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (TimerFd < 0)
            throw core::EOutOfResources("Not enough timers available");
        Notifier = std::make_unique<QSocketNotifier>(TimerFd, QSocketNotifier::Read);
        connect(Notifier.get(), &QSocketNotifier::activated, this, &TTimer::Expired);
    }
    // tv_nsec must stay below one second: 1500 ms becomes 1 s and 500,000,000 ns.
    const timespec period{IntervalMs / 1000, (IntervalMs % 1000) * 1'000'000L};
    const itimerspec schedule{period, period};
    ::timerfd_settime(TimerFd, 0, &schedule, nullptr);
    Notifier->setEnabled(true);
    IsEnabled = true;
}

void TTimer::Stop()
{
    IsEnabled = false;
    if (!Notifier)
        return;
    const itimerspec disarmed{};
    ::timerfd_settime(TimerFd, 0, &disarmed, nullptr);
    // Drains a leftover expiration so it cannot tick after a restart; the non-blocking read fails
    // once none is left.
    std::uint64_t stale;
    while (::read(TimerFd, &stale, sizeof stale) > 0) {
    }
    Notifier->setEnabled(false);
}

void TTimer::Expired()
{
    std::uint64_t expirations = 0;
    if (::read(TimerFd, &expirations, sizeof expirations) != sizeof expirations)
        return; // spurious wake-up, or disarmed since the notifier fired
    if (IsEnabled)
        emit Timer();
}

} // namespace app
