// A stand-in for the vendor's KavroUSB.dll: one simulated digital I/O device for
// development and tests, with no hardware.
//
// Its behaviour comes from settings: KAVROSIM_<KEY> environment variables, read
// when the library is loaded, overridden by `key=value` lines of the control file
// named by KAVROSIM_CONTROL. Every entry-point call checks the control file (one
// look at its time stamp) and re-reads it when it has changed, so a test or a
// person can change the device's behaviour while the program runs.
//
// The program loads and unloads the library repeatedly, so it must really leave
// memory when unloaded: it is built with -fno-gnu-unique, uses no thread_local,
// and closes its log when unloaded. All entry points are called from one thread.
//
// The same source is the Windows DLL. The few system services it needs (the
// environment, a file's time stamp, a precise wait, the last-error code) are
// chosen per system below; everything else is shared.

#include "KavroUSB.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>

extern char **environ;
#endif

namespace {

// What a port call returns for an index that is not the device's (ENODEV).
constexpr KavroStatus NoSuchDevice = 19;

constexpr std::string_view EnvironmentPrefix = "KAVROSIM_";
constexpr std::string_view ControlVariable = "KAVROSIM_CONTROL";

enum class InputMode {
    Loopback, // a read returns the words last written
    Words,    // a read returns fixed words
    Counter,  // a read returns the number of successful reads
};

struct Settings {
    bool noDevice = false;
    KavroDeviceIndex device = 0;
    uint32_t detectError = 19;
    InputMode inputMode = InputMode::Loopback;
    uint16_t inputWords[2] = {0, 0};
    KavroStatus readError = 0;
    KavroStatus writeError = 0;
    uint64_t readErrorAfter = 0;
    uint64_t writeErrorAfter = 0;
    uint64_t latencyUs = 0;
    std::string log;
};

// ---- Values ----------------------------------------------------------------

std::string_view trim(std::string_view text)
{
    constexpr std::string_view space = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Plain decimal digits only: no sign, no spaces, no overflow past max.
bool parseDecimal(std::string_view text, uint64_t max, uint64_t &out)
{
    if (text.empty())
        return false;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

bool parseUint32(std::string_view text, uint32_t &out)
{
    uint64_t value = 0;
    if (!parseDecimal(text, UINT32_MAX, value))
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

// Exactly four hex digits, either case.
bool parseWord(std::string_view text, uint16_t &out)
{
    if (text.size() != 4)
        return false;
    unsigned value = 0;
    for (const char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        value = value * 16 + digit;
    }
    out = static_cast<uint16_t>(value);
    return true;
}

bool setDevice(std::string_view value, Settings &s)
{
    if (value == "none") {
        s.noDevice = true;
        return true;
    }
    uint64_t index = 0;
    if (!parseDecimal(value, KAVRO_NO_DEVICE - 1, index))
        return false;
    s.noDevice = false;
    s.device = static_cast<KavroDeviceIndex>(index);
    return true;
}

bool setInputs(std::string_view value, Settings &s)
{
    if (value.empty()) {
        s.inputMode = InputMode::Loopback;
        return true;
    }
    if (value == "counter") {
        s.inputMode = InputMode::Counter;
        return true;
    }
    // Two words separated by white space; the value is already trimmed.
    const size_t gap = value.find_first_of(" \t");
    if (gap == std::string_view::npos)
        return false;
    uint16_t words[2];
    if (!parseWord(value.substr(0, gap), words[0]) || !parseWord(trim(value.substr(gap)), words[1]))
        return false;
    s.inputMode = InputMode::Words;
    s.inputWords[0] = words[0];
    s.inputWords[1] = words[1];
    return true;
}

struct Key {
    const char *name;
    bool (*set)(std::string_view value, Settings &s);
};

const Key Keys[] = {
    {"device", setDevice},
    {"detect_error", [](std::string_view v, Settings &s) { return parseUint32(v, s.detectError); }},
    {"inputs", setInputs},
    {"read_error", [](std::string_view v, Settings &s) { return parseUint32(v, s.readError); }},
    {"write_error", [](std::string_view v, Settings &s) { return parseUint32(v, s.writeError); }},
    {"read_error_after", [](std::string_view v, Settings &s) { return parseDecimal(v, UINT64_MAX, s.readErrorAfter); }},
    {"write_error_after", [](std::string_view v, Settings &s) { return parseDecimal(v, UINT64_MAX, s.writeErrorAfter); }},
    {"latency_us", [](std::string_view v, Settings &s) { return parseDecimal(v, UINT32_MAX, s.latencyUs); }},
    {"log", [](std::string_view v, Settings &s) { s.log.assign(v); return true; }},
};

void report(const char *what, std::string_view text)
{
    std::fprintf(stderr, "KavroUSB.dll: %s '%.*s'\n", what, static_cast<int>(text.size()), text.data());
}

// Applies one setting; `shownAs` names it in messages the way the user wrote it.
// The setters change nothing when the value is malformed.
void applySetting(Settings &s, const Key *key, std::string_view shownAs, std::string_view value)
{
    if (!key)
        report("unknown setting", shownAs);
    else if (!key->set(value, s))
        std::fprintf(stderr, "KavroUSB.dll: bad value for %.*s: '%.*s'\n", static_cast<int>(shownAs.size()),
                     shownAs.data(), static_cast<int>(value.size()), value.data());
}

const Key *findKey(std::string_view name)
{
    for (const Key &key : Keys)
        if (name == key.name)
            return &key;
    return nullptr;
}

// Environment variables name the keys in upper case: KAVROSIM_READ_ERROR.
const Key *findKeyUpperCase(std::string_view name)
{
    for (const Key &key : Keys) {
        const std::string_view lower = key.name;
        bool same = lower.size() == name.size();
        for (size_t i = 0; same && i < name.size(); ++i) {
            const char c = lower[i];
            same = name[i] == ((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
        }
        if (same)
            return &key;
    }
    return nullptr;
}

// ---- System services -----------------------------------------------------------

#ifdef _WIN32
// Binary: the log's lines end in a bare newline, as on every other system.
constexpr const char *ReadMode = "rb";
constexpr const char *AppendMode = "ab";
#else
constexpr const char *ReadMode = "re";
constexpr const char *AppendMode = "ae";
#endif

// The thread's last-error code: where a failed detection leaves its reason, and
// what every call leaves as it found it otherwise.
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

// Calls visit(std::string_view) with each "NAME=value" of the process's
// environment as it is now.
template <typename Visit>
void forEachEnvironmentVariable(Visit visit)
{
#ifdef _WIN32
    // The process's own block, which SetEnvironmentVariable changes too, not
    // the C runtime's copy.
    char *block = GetEnvironmentStringsA();
    for (const char *entry = block; entry && *entry; entry += std::strlen(entry) + 1)
        visit(std::string_view(entry));
    if (block)
        FreeEnvironmentStringsA(block);
#else
    for (char **entry = environ; entry && *entry; ++entry)
        visit(std::string_view(*entry));
#endif
}

// What tells a changed control file from the one last read: which file it is,
// its size and its modification time, at the system's finest resolution.
struct FileStamp {
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA data {};
#else
    struct stat status {};
#endif
};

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

// ---- State -------------------------------------------------------------------

struct State {
    Settings fromEnvironment; // defaults, then the environment
    Settings current;         // fromEnvironment, then the control file

    std::string controlPath; // empty: no control file
    bool controlChecked = false;
    bool controlExists = false;
    FileStamp controlStamp;

    FILE *log = nullptr;
    std::string logPath;

    uint64_t reads = 0; // successful calls since load
    uint64_t writes = 0;
    uint16_t loopback[2] = {0, 0};

    State();
    ~State();
    State(const State &) = delete;
    State &operator=(const State &) = delete;

    void refresh();
    void readControlFile();
    void syncLog();
    void writeLog(const char *format, ...) __attribute__((format(printf, 2, 3)));
};

State::State()
{
    forEachEnvironmentVariable([this](std::string_view variable) {
        if (variable.substr(0, EnvironmentPrefix.size()) != EnvironmentPrefix)
            return;
        const size_t equals = variable.find('=');
        if (equals == std::string_view::npos)
            return;
        const std::string_view name = variable.substr(0, equals);
        const std::string_view value = trim(variable.substr(equals + 1));
        if (name == ControlVariable)
            controlPath.assign(value);
        else
            applySetting(fromEnvironment, findKeyUpperCase(name.substr(EnvironmentPrefix.size())), name, value);
    });
    current = fromEnvironment;
    if (controlPath.empty())
        syncLog();
    else
        refresh(); // reads the file and opens the log
}

State::~State()
{
    if (log)
        std::fclose(log);
}

// Re-reads the control file if it appeared, disappeared or changed since the
// last look. Settings are rebuilt from the environment's each time, so a key
// removed from the file returns to its environment or default value.
void State::refresh()
{
    if (controlPath.empty())
        return;
    FileStamp now;
    const bool exists = stampFile(controlPath, now);
    if (controlChecked && exists == controlExists && (!exists || sameFile(now, controlStamp)))
        return;
    controlChecked = true;
    controlExists = exists;
    controlStamp = now;

    current = fromEnvironment;
    if (exists)
        readControlFile();
    syncLog();
}

void State::readControlFile()
{
    const auto cannotRead = [this] {
        std::fprintf(stderr, "KavroUSB.dll: cannot read control file '%s': %s\n", controlPath.c_str(),
                     std::strerror(errno));
    };
    FILE *file = std::fopen(controlPath.c_str(), ReadMode);
    if (!file) {
        cannotRead();
        return;
    }
    std::string text;
    char chunk[4096];
    for (size_t length; (length = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        text.append(chunk, length);
    if (std::ferror(file))
        cannotRead();
    std::fclose(file);

    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        line = trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            report("bad line in control file:", line);
            continue;
        }
        const std::string_view key = trim(line.substr(0, equals));
        applySetting(current, findKey(key), key, trim(line.substr(equals + 1)));
    }
}

// Opens, switches or closes the log to match the settings. A log that could
// not be opened is tried again at the next change of settings.
void State::syncLog()
{
    if (current.log == logPath && (log || logPath.empty()))
        return;
    if (log) {
        std::fclose(log);
        log = nullptr;
    }
    logPath = current.log;
    if (logPath.empty())
        return;
    log = std::fopen(logPath.c_str(), AppendMode);
    if (!log)
        std::fprintf(stderr, "KavroUSB.dll: cannot open log '%s': %s\n", logPath.c_str(), std::strerror(errno));
}

void State::writeLog(const char *format, ...)
{
    if (!log)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(log, format, args);
    va_end(args);
    std::fputc('\n', log);
    std::fflush(log);
}

State state;

#ifdef _WIN32
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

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

// The status of a port call before it touches anything: the wrong device or no
// buffer, or the configured error once enough calls have succeeded.
KavroStatus portStatus(KavroDeviceIndex device, const void *buffer, KavroStatus error, uint64_t after,
                       uint64_t succeeded)
{
    const Settings &s = state.current;
    if (s.noDevice || device != s.device || !buffer)
        return NoSuchDevice;
    if (error != 0 && succeeded >= after)
        return error;
    return 0;
}

} // namespace

extern "C" {

KavroDeviceIndex KAVRO_CALL ResolveDeviceIndex(KavroDeviceIndex requested)
{
    const uint32_t callerError = lastError();
    state.refresh();
    const Settings &s = state.current;

    KavroDeviceIndex result = KAVRO_NO_DEVICE;
    if (!s.noDevice && (requested == KAVRO_ONLY_DEVICE || requested == s.device))
        result = s.device;
    state.writeLog("ResolveDeviceIndex %" PRIu32 " -> %" PRIu32, requested, result);

    // Last, so that nothing above clobbers it.
    setLastError(result == KAVRO_NO_DEVICE ? s.detectError : callerError);
    return result;
}

KavroStatus KAVRO_CALL DIO_ReadAll(KavroDeviceIndex device, KavroPortBuffer *buffer)
{
    const uint32_t callerError = lastError();
    state.refresh();
    const Settings &s = state.current;
    delay(s.latencyUs);

    const KavroStatus status = portStatus(device, buffer, s.readError, s.readErrorAfter, state.reads);
    if (status != 0) {
        state.writeLog("DIO_ReadAll %" PRIu32 " -> %" PRIu32, device, status);
        setLastError(callerError);
        return status;
    }

    ++state.reads;
    uint16_t words[2] = {0, 0};
    switch (s.inputMode) {
    case InputMode::Loopback:
        words[0] = state.loopback[0];
        words[1] = state.loopback[1];
        break;
    case InputMode::Words:
        words[0] = s.inputWords[0];
        words[1] = s.inputWords[1];
        break;
    case InputMode::Counter:
        words[0] = static_cast<uint16_t>(state.reads & 0xFFFF);
        words[1] = static_cast<uint16_t>((state.reads >> 16) & 0xFFFF);
        break;
    }
    buffer->Words[0] = words[0];
    buffer->Words[1] = words[1];
    state.writeLog("DIO_ReadAll %" PRIu32 " -> 0 %04X %04X", device, words[0], words[1]);
    setLastError(callerError);
    return 0;
}

KavroStatus KAVRO_CALL DIO_WriteAll(KavroDeviceIndex device, const KavroPortBuffer *buffer)
{
    const uint32_t callerError = lastError();
    state.refresh();
    const Settings &s = state.current;
    delay(s.latencyUs);

    const KavroStatus status = portStatus(device, buffer, s.writeError, s.writeErrorAfter, state.writes);
    if (!buffer) {
        // Nothing to show for the words.
        state.writeLog("DIO_WriteAll %" PRIu32 " -> %" PRIu32, device, status);
        setLastError(callerError);
        return status;
    }

    const uint16_t words[2] = {buffer->Words[0], buffer->Words[1]};
    if (status == 0) {
        ++state.writes;
        state.loopback[0] = words[0];
        state.loopback[1] = words[1];
    }
    state.writeLog("DIO_WriteAll %" PRIu32 " %04X %04X -> %" PRIu32, device, words[0], words[1], status);
    setLastError(callerError);
    return status;
}

} // extern "C"
