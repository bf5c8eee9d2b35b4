// The few operating-system services that ostreltest-cli and its instrument
// server need beyond the core: the command line and files as UTF-8, a periodic
// timer and a sleep until a given time, requests to stop (signals on POSIX, console control events on
// Windows), a raised thread priority and a priority-inheriting lock. One
// implementation per system: SystemPosix.cpp, SystemWin32.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace os {

// Prepares the process before anything else: on Windows, lets standard output
// carry the same bytes as on Linux (no CR added, UTF-8 text on the console).
void PrepareProcess();

// The program's arguments in UTF-8, the program's name first.
std::vector<std::string> Arguments(int argc, char **argv);

// Opens a file for writing in binary mode, truncating it; the name is UTF-8.
// Null on failure, with the reason in errno.
std::FILE *OpenForWriting(const std::string &path);

// Opens a file for reading in binary mode; the name is UTF-8. Null on failure,
// with the reason in errno.
std::FILE *OpenForReading(const std::string &path);

// Whether the open file is a terminal: on Windows a console, not merely a
// character device (the null device is one too).
bool IsTerminal(std::FILE *file);

// A regular file's identity, the same however the file is named (another
// hard link, a symbolic link, "./", on Windows another case): the device and
// inode on POSIX, the volume's serial number and the file's index on Windows.
struct FileIdentity {
    std::uint64_t Volume = 0;
    std::uint64_t Index = 0;
    bool operator==(const FileIdentity &) const = default;
};

// The identity of an open file, or of the file a path names (following
// symbolic links); nothing for what is not a regular file, or no file at all.
std::optional<FileIdentity> IdentityOf(std::FILE *file);
std::optional<FileIdentity> IdentityOf(const std::string &path);

// From now on, an interrupt from the terminal or a request to terminate (SIGINT,
// SIGTERM; Ctrl-C and Ctrl-Break on Windows) no longer ends
// the process: it is recorded, and a waiting timer returns Stop. A second
// request ends the process as usual.
void CatchStopRequests();

// Whether a stop has been requested since CatchStopRequests.
bool StopRequested();

// Ends the process as the stop request would have ended it had it not been
// caught, once standard output and error are flushed: by the same signal on
// POSIX, so that a shell sees 130 for SIGINT and 143 for SIGTERM and a script
// running the program stops as well; on Windows with STATUS_CONTROL_C_EXIT,
// the status of a console program that Ctrl-C ends. Only after a request.
[[noreturn]] void EndAsStopRequested();

// Asks the system to run the calling thread before ordinary ones, for a
// thread that must wake every millisecond however busy the machine is: a
// real-time priority on Linux where the process may take one (as root or with
// CAP_SYS_NICE; otherwise nothing changes), time-critical on Windows.
void RaiseThreadPriority();

// A mutex whose holder runs at the priority of the highest thread waiting for
// it (priority inheritance, on Linux), so that a raised thread never waits
// behind an ordinary one that the system keeps from running. Windows boosts
// starved threads by itself; there it is a plain lock. Meets BasicLockable.
class PriorityMutex {
public:
    PriorityMutex();
    ~PriorityMutex();
    PriorityMutex(const PriorityMutex &) = delete;
    PriorityMutex &operator=(const PriorityMutex &) = delete;
    void lock();
    void unlock();

private:
    struct State;
    std::unique_ptr<State> Data;
};

// A timer that fires at once and then every interval, on the system's
// monotonic clock. Expirations missed while the program was busy count as one:
// the next wait returns at once, and the one after it at the next period.
class PeriodicTimer {
public:
    enum class Wake { Tick, Stop, Timeout };

    // Throws core::EOutOfResources when the system gives no timer.
    explicit PeriodicTimer(std::uint32_t intervalMs);
    ~PeriodicTimer();
    PeriodicTimer(const PeriodicTimer &) = delete;
    PeriodicTimer &operator=(const PeriodicTimer &) = delete;

    // Blocks until the next expiration, or returns Stop once a stop has been
    // requested (also when it was requested before the call), or Timeout after
    // timeoutMs milliseconds (never when negative).
    Wake Wait(std::int64_t timeoutMs = -1);

private:
    struct State;
    std::unique_ptr<State> Data;
};

// A sleep until a time on the steady clock (core::Clock), which a stop
// request or another thread's Interrupt ends early: what os::Pacer sleeps on.
// The system's sleep ends late by up to Coarseness(), on a busy machine more.
class Alarm {
public:
    enum class Wake { Due, Stop, Interrupted };

    // Throws core::EOutOfResources when the system gives no timer.
    Alarm();
    ~Alarm();
    Alarm(const Alarm &) = delete;
    Alarm &operator=(const Alarm &) = delete;

    // Sleeps until `due`, at once when it has passed; Stop once a stop has
    // been requested (also before the call), Interrupted when Interrupt was
    // called since the last wake of that kind.
    Wake SleepUntil(std::chrono::steady_clock::time_point due);
    // From any thread: ends the sleep under way, or else the next one, at once.
    void Interrupt();

    // How much later than asked the system's sleep ends on an idle machine:
    // some tens of microseconds on Linux, about a millisecond on Windows.
    static std::chrono::microseconds Coarseness();

private:
    struct State;
    std::unique_ptr<State> Data;
};

} // namespace os
