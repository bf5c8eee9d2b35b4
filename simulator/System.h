// The few system services the simulated device needs: the environment, a
// file's time stamp, a monotonic clock, a precise wait and the last-error code.
// Chosen per system in System.cpp; everything else is shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace sim {

// fopen modes: binary on Windows, so the log's lines end in a bare newline as
// on every other system; close-on-exec elsewhere.
extern const char *const ReadMode;
extern const char *const AppendMode;

// The thread's last-error code: where a failed detection leaves its reason, and
// what every call leaves as it found it otherwise.
uint32_t lastError();
void setLastError(uint32_t code);

// Each "NAME=value" of the process's environment as it is now.
std::vector<std::string> environmentVariables();

// What tells a changed control file from the one last read: which file it is,
// its size and its modification time, at the system's finest resolution.
struct FileStamp {
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA data {};
#else
    struct stat status {};
#endif
};

bool stampFile(const std::string &path, FileStamp &stamp);
bool sameFile(const FileStamp &first, const FileStamp &second);

// Microseconds on the system's monotonic clock, from an arbitrary origin.
uint64_t monotonicMicroseconds();

// Returns after that many microseconds, as precisely as a device that answers
// when it is done.
void delay(uint64_t microseconds);

} // namespace sim
