/*
 * Builds the settings in two layers, the environment first and the control file on top, and keeps
 * the log file in step with them. The constructor fills fromEnvironment once; when the control
 * file has changed, refresh() copies that into current, lays the file's lines over it and ends in
 * syncLog(). writeLog() uses current and log as they stand, so an edited control file has no
 * effect until the next refresh().
 */
#include "Configuration.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

namespace sim {
namespace {

constexpr std::string_view EnvironmentPrefix = "KAVROSIM_";
constexpr std::string_view ControlVariable = "KAVROSIM_CONTROL";

} // namespace

Configuration::Configuration() : loadedAt(monotonicMicroseconds())
{
    for (const std::string &entry : environmentVariables()) {
        const std::string_view variable = entry;
        if (variable.substr(0, EnvironmentPrefix.size()) != EnvironmentPrefix)
            continue;
        const size_t equals = variable.find('=');
        if (equals == std::string_view::npos)
            continue;
        // The prefix contains no '=', so name is at least as long as the prefix and the substr
        // below cannot throw.
        const std::string_view name = variable.substr(0, equals);
        const std::string_view value = trim(variable.substr(equals + 1));
        // Tested before the key lookup because the control path is not in the key table and would
        // be reported as an unknown setting.
        if (name == ControlVariable)
            controlPath.assign(value);
        else
            applySetting(fromEnvironment, findKeyUpperCase(name.substr(EnvironmentPrefix.size())), name, value);
    }
    current = fromEnvironment;
    if (controlPath.empty())
        syncLog();
    else
        refresh(); // reads the file and opens the log
}

Configuration::~Configuration()
{
    if (log)
        std::fclose(log);
}

// Re-reads the control file if it appeared, disappeared or changed since the
// last look. Settings are rebuilt from the environment's each time, so a key
// removed from the file returns to its environment or default value.
void Configuration::refresh()
{
    if (controlPath.empty())
        return;
    FileStamp now;
    const bool exists = stampFile(controlPath, now);
    // controlChecked lets the first call through even when the file is absent. Without it
    // controlExists, still false, would match and a log named in the environment would stay
    // closed.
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

void Configuration::readControlFile()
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
        // A last line without LF gives npos. The whole rest is then removed, because npos + 1
        // wraps to 0 and the loop would never end.
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // A '#' cuts the line wherever it stands, so no value can contain one. The trim also drops
        // the CR of a CRLF file.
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
void Configuration::syncLog()
{
    // logPath holds the wanted name even when opening failed, so the handle is tested too: a name
    // without a handle means another try.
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

void Configuration::writeLog(const char *format, ...)
{
    if (!log)
        return;
    if (current.logTime)
        std::fprintf(log, "%" PRIu64 " ", monotonicMicroseconds() - loadedAt);
    va_list args;
    va_start(args, format);
    std::vfprintf(log, format, args);
    va_end(args);
    std::fputc('\n', log);
    // Flushing each line keeps it in the file even if the host process crashes later.
    std::fflush(log);
}

Configuration config;

} // namespace sim
