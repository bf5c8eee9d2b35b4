// Windows side of the command-line program's system services: a periodic
// high-resolution waitable timer (or, where the system has none, a normal one
// with the system timer at 1 ms), and Ctrl-C/Ctrl-Break turned into a stop
// request through an event the timer's wait also watches.
#include "System.h"

#include "Exceptions.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <mmsystem.h>
#include <shellapi.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace os {
namespace {

std::atomic<bool> Stopping{false};
HANDLE StopEvent = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (Stopping.exchange(true))
        return FALSE; // a second request: the default action ends the process
    SetEvent(StopEvent);
    return TRUE;
}

std::string Utf8(const wchar_t *text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string result(std::size_t(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    return result;
}

std::wstring Wide(const std::string &text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 1)
        return {};
    std::wstring result(std::size_t(size - 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, result.data(), size);
    return result;
}

std::string SystemMessage(const char *what, DWORD code)
{
    return std::string(what) + ": error " + std::to_string(code);
}

} // namespace

void PrepareProcess()
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // The console shows UTF-8 while the program runs; its code page belongs to
    // the console, not the process, so it is given back at exit.
    static const UINT consolePage = GetConsoleOutputCP();
    if (consolePage && consolePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
        std::atexit([] { SetConsoleOutputCP(consolePage); });
}

std::vector<std::string> Arguments(int argc, char **argv)
{
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i)
        arguments.push_back(Utf8(wide[i]));
    LocalFree(wide);
    return arguments;
}

std::FILE *OpenForWriting(const std::string &path)
{
    return _wfopen(Wide(path).c_str(), L"wb");
}

std::FILE *OpenForReading(const std::string &path)
{
    return _wfopen(Wide(path).c_str(), L"rb");
}

bool IsTerminal(std::FILE *file)
{
    DWORD mode = 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

namespace {

std::optional<FileIdentity> IdentityOfHandle(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION information;
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK
        || !GetFileInformationByHandle(handle, &information)
        || (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    return FileIdentity{information.dwVolumeSerialNumber,
                        std::uint64_t(information.nFileIndexHigh) << 32 | information.nFileIndexLow};
}

} // namespace

std::optional<FileIdentity> IdentityOf(std::FILE *file)
{
    return IdentityOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))));
}

std::optional<FileIdentity> IdentityOf(const std::string &path)
{
    // Opened for no access, sharing everything, so that a file another
    // program holds open is looked at all the same.
    const HANDLE handle = CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    const std::optional<FileIdentity> identity = IdentityOfHandle(handle);
    CloseHandle(handle);
    return identity;
}

void CatchStopRequests()
{
    if (!StopEvent)
        StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!StopEvent || !SetConsoleCtrlHandler(OnConsoleControl, TRUE))
        throw core::EOutOfResources(SystemMessage("No console control handler", GetLastError()));
}

bool StopRequested()
{
    return Stopping;
}

void EndAsStopRequested()
{
    std::fflush(nullptr);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

struct PeriodicTimer::State {
    HANDLE Timer = nullptr;
    bool RaisedResolution = false;
};

PeriodicTimer::PeriodicTimer(std::uint32_t intervalMs) : Data(std::make_unique<State>())
{
    // A high-resolution timer keeps a 1 ms period without changing the system's
    // timer resolution; older systems lack it, and get the normal timer with the
    // resolution raised to 1 ms while the timer lives.
    Data->Timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (!Data->Timer) {
        Data->RaisedResolution = timeBeginPeriod(1) == TIMERR_NOERROR;
        Data->Timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    }
    LARGE_INTEGER due;
    due.QuadPart = -1; // 100 ns from now: the first expiration at once
    // A synchronization timer stays signalled once however many periods pass
    // unobserved, so missed periods collapse into one tick.
    if (!Data->Timer || !SetWaitableTimer(Data->Timer, &due, LONG(intervalMs), nullptr, nullptr, FALSE)) {
        const DWORD reason = GetLastError();
        if (Data->Timer)
            CloseHandle(Data->Timer);
        if (Data->RaisedResolution)
            timeEndPeriod(1);
        throw core::EOutOfResources(SystemMessage("No timer", reason));
    }
}

PeriodicTimer::~PeriodicTimer()
{
    CancelWaitableTimer(Data->Timer);
    CloseHandle(Data->Timer);
    if (Data->RaisedResolution)
        timeEndPeriod(1);
}

PeriodicTimer::Wake PeriodicTimer::Wait(std::int64_t timeoutMs)
{
    if (Stopping)
        return Wake::Stop;
    HANDLE waits[2] = {Data->Timer, StopEvent};
    const DWORD count = StopEvent ? 2 : 1;
    const DWORD timeout = timeoutMs < 0 ? INFINITE : DWORD(std::min<std::int64_t>(timeoutMs, INFINITE - 1));
    const DWORD woken = WaitForMultipleObjects(count, waits, FALSE, timeout);
    if (woken == WAIT_FAILED)
        throw core::EOutOfResources(SystemMessage("Timer wait failed", GetLastError()));
    if (Stopping)
        return Wake::Stop;
    return woken == WAIT_TIMEOUT ? Wake::Timeout : Wake::Tick;
}

struct Alarm::State {
    HANDLE Timer = nullptr;
    HANDLE Interrupts = nullptr; // auto-reset: one wake per Interrupt, however many
    bool RaisedResolution = false;
};

Alarm::Alarm() : Data(std::make_unique<State>())
{
    // As PeriodicTimer's: high resolution where the system has it, else the
    // system's timer raised to 1 ms while the alarm lives.
    Data->Timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (!Data->Timer) {
        Data->RaisedResolution = timeBeginPeriod(1) == TIMERR_NOERROR;
        Data->Timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    }
    Data->Interrupts = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!Data->Timer || !Data->Interrupts) {
        const DWORD reason = GetLastError();
        if (Data->Timer)
            CloseHandle(Data->Timer);
        if (Data->Interrupts)
            CloseHandle(Data->Interrupts);
        if (Data->RaisedResolution)
            timeEndPeriod(1);
        throw core::EOutOfResources(SystemMessage("No timer", reason));
    }
}

Alarm::~Alarm()
{
    CancelWaitableTimer(Data->Timer);
    CloseHandle(Data->Timer);
    CloseHandle(Data->Interrupts);
    if (Data->RaisedResolution)
        timeEndPeriod(1);
}

Alarm::Wake Alarm::SleepUntil(std::chrono::steady_clock::time_point due)
{
    if (Stopping)
        return Wake::Stop;
    // Relative to now, in the timer's 100 ns units: the steady clock is not
    // the system time an absolute due time is given in.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - std::chrono::steady_clock::now());
    LARGE_INTEGER when;
    when.QuadPart = -std::max<long long>(1, left.count() / 100);
    if (!SetWaitableTimer(Data->Timer, &when, 0, nullptr, nullptr, FALSE))
        throw core::EOutOfResources(SystemMessage("Timer wait failed", GetLastError()));
    HANDLE waits[3] = {Data->Timer, Data->Interrupts, StopEvent};
    const DWORD count = StopEvent ? 3 : 2;
    const DWORD woken = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
    if (woken == WAIT_FAILED)
        throw core::EOutOfResources(SystemMessage("Timer wait failed", GetLastError()));
    if (Stopping)
        return Wake::Stop;
    if (woken == WAIT_OBJECT_0 + 1) {
        CancelWaitableTimer(Data->Timer);
        return Wake::Interrupted;
    }
    return Wake::Due;
}

void Alarm::Interrupt()
{
    SetEvent(Data->Interrupts);
}

std::chrono::microseconds Alarm::Coarseness()
{
    // Windows' timers keep milliseconds (a high-resolution one somewhat
    // less), and a thread woken waits for the scheduler's next turn.
    return std::chrono::microseconds(1500);
}

struct PriorityMutex::State {
    SRWLOCK Lock = SRWLOCK_INIT;
};

PriorityMutex::PriorityMutex() : Data(std::make_unique<State>()) {}

PriorityMutex::~PriorityMutex() = default;

void PriorityMutex::lock()
{
    AcquireSRWLockExclusive(&Data->Lock);
}

void PriorityMutex::unlock()
{
    ReleaseSRWLockExclusive(&Data->Lock);
}

void RaiseThreadPriority()
{
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
}

} // namespace os
