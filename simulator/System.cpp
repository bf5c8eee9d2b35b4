#include "System.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#ifndef _WIN32
#include <sys/prctl.h>
#include <sys/types.h>

extern char **environ;
#endif

namespace sim {

#ifdef _WIN32
const char *const ReadMode = "rb";
const char *const AppendMode = "ab";
#else
const char *const ReadMode = "re";
const char *const AppendMode = "ae";
#endif

uint32_t lastError()
{
#ifdef _WIN32
    return GetLastError();
#else
    return static_cast<uint32_t>(errno);
#endif
}

void setLastError(uint32_t code)
{
#ifdef _WIN32
    SetLastError(code);
#else
    errno = static_cast<int>(code);
#endif
}

std::vector<std::string> environmentVariables()
{
    std::vector<std::string> variables;
#ifdef _WIN32
    // The process's own block, which SetEnvironmentVariable changes too, not
    // the C runtime's copy.
    char *block = GetEnvironmentStringsA();
    for (const char *entry = block; entry && *entry; entry += std::strlen(entry) + 1)
        variables.emplace_back(entry);
    if (block)
        FreeEnvironmentStringsA(block);
#else
    for (char **entry = environ; entry && *entry; ++entry)
        variables.emplace_back(*entry);
#endif
    return variables;
}

bool stampFile(const std::string &path, FileStamp &stamp)
{
#ifdef _WIN32
    return GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &stamp.data) != 0;
#else
    return ::stat(path.c_str(), &stamp.status) == 0;
#endif
}

bool sameFile(const FileStamp &first, const FileStamp &second)
{
#ifdef _WIN32
    // A file put in place of another has its own creation time.
    const auto same = [](const FILETIME &a, const FILETIME &b) {
        return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
    };
    const WIN32_FILE_ATTRIBUTE_DATA &a = first.data, &b = second.data;
    return same(a.ftCreationTime, b.ftCreationTime) && same(a.ftLastWriteTime, b.ftLastWriteTime)
        && a.nFileSizeLow == b.nFileSizeLow && a.nFileSizeHigh == b.nFileSizeHigh;
#else
    const struct stat &a = first.status, &b = second.status;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
#endif
}

uint64_t monotonicMicroseconds()
{
#ifdef _WIN32
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<uint64_t>(counter.QuadPart / frequency.QuadPart * 1000000
                                 + counter.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart);
#else
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
#endif
}

#ifdef _WIN32
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace {

// Waits as precisely as a device that answers when it is done. A sleep on
// Windows ends late, by a little with a high-resolution waitable timer (Windows
// 10 1803 and later) and by up to a timer tick with Sleep; so the sleep is cut
// short by as much as the last ones overslept, and the rest is waited out on the
// performance counter.
class PreciseWait {
public:
    PreciseWait()
        : timer(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS))
    {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        ticksPerSecond = frequency.QuadPart;
    }
    ~PreciseWait()
    {
        if (timer)
            CloseHandle(timer);
    }
    PreciseWait(const PreciseWait &) = delete;
    PreciseWait &operator=(const PreciseWait &) = delete;

    void wait(uint64_t microseconds)
    {
        const int64_t start = now();
        const int64_t deadline = start + static_cast<int64_t>(microseconds / 1000000) * ticksPerSecond
            + static_cast<int64_t>(microseconds % 1000000) * ticksPerSecond / 1000000;
        const int64_t sleepTicks = deadline - start - lateBy;
        if (sleep(sleepTicks)) {
            const int64_t late = now() - (start + sleepTicks);
            // Follows a later wake-up at once, an earlier one slowly; a wake-up
            // very late (the machine was busy) says nothing of the next.
            const int64_t cap = ticksPerSecond / 500; // 2 ms
            lateBy = late > lateBy ? (late < cap ? late : cap) : (lateBy * 7 + (late > 0 ? late : 0)) / 8;
        }
        while (now() < deadline)
            YieldProcessor();
    }

private:
    int64_t now() const
    {
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        return counter.QuadPart;
    }

    // Sleeps about the given time; false when it did not sleep at all.
    bool sleep(int64_t ticks)
    {
        if (timer) {
            const int64_t hundredNanoseconds = ticks * 10000000 / ticksPerSecond;
            if (hundredNanoseconds <= 0)
                return false;
            LARGE_INTEGER due;
            due.QuadPart = -hundredNanoseconds; // relative
            return SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)
                && WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
        }
        const int64_t milliseconds = ticks * 1000 / ticksPerSecond;
        if (milliseconds <= 0)
            return false;
        Sleep(static_cast<DWORD>(milliseconds));
        return true;
    }

    HANDLE timer;
    int64_t ticksPerSecond = 1;
    int64_t lateBy = 0; // how late recent sleeps ended, in counter ticks
};

PreciseWait preciseWait;

} // namespace

void delay(uint64_t microseconds)
{
    if (microseconds != 0)
        preciseWait.wait(microseconds);
}
#else
// Sleeps until the deadline even when signals interrupt the sleep.
void delay(uint64_t microseconds)
{
    if (microseconds == 0)
        return;
    timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(microseconds / 1000000);
    deadline.tv_nsec += static_cast<long>(microseconds % 1000000) * 1000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    // A device answers when it is done, not up to the default 50 us of timer
    // slack later: sleep with the least slack, then give the caller's back.
    const int callerSlack = prctl(PR_GET_TIMERSLACK);
    prctl(PR_SET_TIMERSLACK, 1UL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    if (callerSlack > 0)
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(callerSlack));
}
#endif


} // namespace sim
