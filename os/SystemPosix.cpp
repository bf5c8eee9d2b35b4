// POSIX side of the command-line program's system services: a periodic timerfd
// on CLOCK_MONOTONIC, and SIGINT/SIGTERM turned into a stop request through a
// self-pipe, so a request that arrives just before a wait is never lost.
#include "System.h"

#include "Exceptions.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace os {
namespace {

// The signal that asked to stop, 0 before any.
volatile std::sig_atomic_t StopSignal = 0;
int StopPipe[2] = {-1, -1};

void OnStopSignal(int signal)
{
    const int saved = errno;
    StopSignal = signal;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(StopPipe[1], &byte, 1); // full pipe: a byte is there already
    errno = saved;
}

} // namespace

void PrepareProcess() {}

std::vector<std::string> Arguments(int argc, char **argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

std::FILE *OpenForWriting(const std::string &path)
{
    return std::fopen(path.c_str(), "wbe");
}

std::FILE *OpenForReading(const std::string &path)
{
    return std::fopen(path.c_str(), "rbe");
}

bool IsTerminal(std::FILE *file)
{
    return ::isatty(::fileno(file)) == 1;
}

namespace {

std::optional<FileIdentity> IdentityOf(const struct stat &status)
{
    if (!S_ISREG(status.st_mode))
        return std::nullopt;
    return FileIdentity{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
}

} // namespace

std::optional<FileIdentity> IdentityOf(std::FILE *file)
{
    struct stat status{};
    if (::fstat(::fileno(file), &status) != 0)
        return std::nullopt;
    return IdentityOf(status);
}

std::optional<FileIdentity> IdentityOf(const std::string &path)
{
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return IdentityOf(status);
}

void CatchStopRequests()
{
    if (StopPipe[0] < 0 && ::pipe2(StopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw core::EOutOfResources(std::string("No pipe for stop requests: ") + std::strerror(errno));
    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // The first request is handled here; a second one finds the default action
    // again and ends the process, should a device call never return.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested()
{
    return StopSignal != 0;
}

void EndAsStopRequested()
{
    std::fflush(nullptr);
    const int signal = StopSignal ? int(StopSignal) : SIGINT;
    struct sigaction standard{};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(signal, &standard, nullptr);
    sigset_t pending;
    sigemptyset(&pending);
    sigaddset(&pending, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &pending, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal); // the shell's status for it, should the signal not end the process
}

struct PeriodicTimer::State {
    int Fd = -1;
};

PeriodicTimer::PeriodicTimer(std::uint32_t intervalMs) : Data(std::make_unique<State>())
{
    Data->Fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (Data->Fd < 0)
        throw core::EOutOfResources(std::string("No timer: ") + std::strerror(errno));
    itimerspec period{};
    period.it_interval.tv_sec = intervalMs / 1000;
    period.it_interval.tv_nsec = long(intervalMs % 1000) * 1000000L;
    period.it_value.tv_nsec = 1; // the first expiration at once
    if (::timerfd_settime(Data->Fd, 0, &period, nullptr) != 0) {
        const int reason = errno;
        ::close(Data->Fd);
        throw core::EOutOfResources(std::string("No timer: ") + std::strerror(reason));
    }
}

PeriodicTimer::~PeriodicTimer()
{
    ::close(Data->Fd);
}

PeriodicTimer::Wake PeriodicTimer::Wait(std::int64_t timeoutMs)
{
    const int timeout = timeoutMs < 0 ? -1 : int(std::min<std::int64_t>(timeoutMs, INT_MAX));
    for (;;) {
        if (StopSignal)
            return Wake::Stop;
        pollfd waits[2] = {{Data->Fd, POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
        const nfds_t count = StopPipe[0] >= 0 ? 2 : 1;
        const int ready = ::poll(waits, count, timeout);
        if (ready < 0 && errno != EINTR)
            throw core::EOutOfResources(std::string("Timer wait failed: ") + std::strerror(errno));
        if (StopSignal)
            return Wake::Stop;
        if (ready == 0)
            return Wake::Timeout;
        if (waits[0].revents & POLLIN) {
            // The number of expirations since the last read; any number is one tick.
            std::uint64_t expirations = 0;
            if (::read(Data->Fd, &expirations, sizeof expirations) == sizeof expirations)
                return Wake::Tick;
        }
    }
}

struct Alarm::State {
    int Timer = -1;
    int Interrupts = -1; // an eventfd: Interrupt adds, a wake reads it back to 0
};

Alarm::Alarm() : Data(std::make_unique<State>())
{
    Data->Timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (Data->Timer < 0)
        throw core::EOutOfResources(std::string("No timer: ") + std::strerror(errno));
    Data->Interrupts = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (Data->Interrupts < 0) {
        const int reason = errno;
        ::close(Data->Timer);
        throw core::EOutOfResources(std::string("No timer: ") + std::strerror(reason));
    }
}

Alarm::~Alarm()
{
    ::close(Data->Timer);
    ::close(Data->Interrupts);
}

Alarm::Wake Alarm::SleepUntil(std::chrono::steady_clock::time_point due)
{
    // The steady clock is CLOCK_MONOTONIC: its time points are the timer's.
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
    itimerspec at{};
    at.it_value.tv_sec = std::max<long long>(0, since / 1000000000);
    at.it_value.tv_nsec = since > 0 ? long(since % 1000000000) : 1; // 0 would disarm it
    if (::timerfd_settime(Data->Timer, TFD_TIMER_ABSTIME, &at, nullptr) != 0)
        throw core::EOutOfResources(std::string("Timer wait failed: ") + std::strerror(errno));
    for (;;) {
        if (StopSignal)
            return Wake::Stop;
        pollfd waits[3] = {{Data->Timer, POLLIN, 0}, {Data->Interrupts, POLLIN, 0}, {StopPipe[0], POLLIN, 0}};
        const nfds_t count = StopPipe[0] >= 0 ? 3 : 2;
        const int ready = ::poll(waits, count, -1);
        if (ready < 0 && errno != EINTR)
            throw core::EOutOfResources(std::string("Timer wait failed: ") + std::strerror(errno));
        if (StopSignal)
            return Wake::Stop;
        std::uint64_t value = 0;
        if ((waits[1].revents & POLLIN) && ::read(Data->Interrupts, &value, sizeof value) == sizeof value)
            return Wake::Interrupted;
        if ((waits[0].revents & POLLIN) && ::read(Data->Timer, &value, sizeof value) == sizeof value)
            return Wake::Due;
    }
}

void Alarm::Interrupt()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(Data->Interrupts, &one, sizeof one);
}

std::chrono::microseconds Alarm::Coarseness()
{
    // An ordinary thread's timer slack is 50 us; a real-time one has none.
    return std::chrono::microseconds(60);
}

struct PriorityMutex::State {
    pthread_mutex_t Mutex;
};

PriorityMutex::PriorityMutex() : Data(std::make_unique<State>())
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    const int failed = pthread_mutex_init(&Data->Mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (failed != 0)
        throw core::EOutOfResources(std::string("No mutex: ") + std::strerror(failed));
}

PriorityMutex::~PriorityMutex()
{
    pthread_mutex_destroy(&Data->Mutex);
}

void PriorityMutex::lock()
{
    pthread_mutex_lock(&Data->Mutex);
}

void PriorityMutex::unlock()
{
    pthread_mutex_unlock(&Data->Mutex);
}

void RaiseThreadPriority()
{
    // The lowest real-time priority is enough to come before every ordinary
    // thread; the thread sleeps between its ticks, so it takes little.
    sched_param parameter{};
    parameter.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameter);
}

} // namespace os
