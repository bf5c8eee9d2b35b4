// Where the simulated device's settings come from, and its log. The environment
// is read when the library is loaded; the control file named by
// KAVROSIM_CONTROL overrides it, and is read again whenever it has changed.
#pragma once

#include "Settings.h"
#include "System.h"

#include <cstdio>
#include <string>

namespace sim {

class Configuration {
public:
    Settings fromEnvironment; // defaults, then the environment
    Settings current;         // fromEnvironment, then the control file

    Configuration();
    ~Configuration();
    Configuration(const Configuration &) = delete;
    Configuration &operator=(const Configuration &) = delete;

    // Re-reads the control file if it appeared, disappeared or changed since
    // the last look (one look at its time stamp).
    void refresh();
    // One line of the log, if there is one, written out at once; with log_time
    // set, after the microseconds since the library was loaded.
    void writeLog(const char *format, ...) __attribute__((format(printf, 2, 3)));

private:
    void readControlFile();
    void syncLog();

    std::string controlPath; // empty: no control file
    bool controlChecked = false;
    bool controlExists = false;
    FileStamp controlStamp;

    FILE *log = nullptr;
    std::string logPath;
    uint64_t loadedAt; // microseconds on the monotonic clock
};

// The library's one configuration, made when it is loaded.
extern Configuration config;

} // namespace sim
