#include "SimulatedDevice.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

void SetEnvironment(const char *name, const std::string &value)
{
#ifdef _WIN32
    // The C runtime's copy and, through it, the process's own block, which the
    // simulator reads (GetEnvironmentStrings).
    if (_putenv_s(name, value.c_str()) != 0)
        throw std::runtime_error(std::string("cannot set the environment variable ") + name);
#else
    if (setenv(name, value.c_str(), 1) != 0)
        throw std::runtime_error(std::string("cannot set the environment variable ") + name);
#endif
}

SimulatedDevice::SimulatedDevice()
{
    std::random_device random;
    do
        Folder = fs::temp_directory_path() / ("ostrel-simulator-" + std::to_string(random()));
    while (!fs::create_directory(Folder));
    SetEnvironment("KAVROSIM_CONTROL", ControlPath().string());
    Configure();
}

SimulatedDevice::~SimulatedDevice()
{
    // A simulator still loaded may hold the log open, which Windows does not
    // let go; what is left is in the temporary folder.
    std::error_code ignored;
    fs::remove_all(Folder, ignored);
}

void SimulatedDevice::Configure(const Settings &settings)
{
    const fs::path control = ControlPath();
    {
        std::ofstream file(control, std::ios::binary | std::ios::trunc);
        file << "log=" << LogPath().string() << '\n';
        for (const auto &[key, value] : settings)
            file << key << '=' << value << '\n';
        if (!file.flush())
            throw std::runtime_error("cannot write the control file " + control.string());
    }
    // The simulator reads the file again when its size or modification time
    // changes; two settings of one size can be written within one tick of the
    // file system's clock, so each gets a modification time of its own.
    ++Generation;
    fs::last_write_time(control, fs::file_time_type(std::chrono::hours(24 * Generation)));
    ClearLog();
}

std::vector<std::string> SimulatedDevice::Log() const
{
    std::ifstream file(LogPath(), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

int SimulatedDevice::Reads() const
{
    int reads = 0;
    for (const std::string &line : Log())
        reads += line.starts_with("DIO_ReadAll");
    return reads;
}

void SimulatedDevice::ClearLog()
{
    // Emptied in place: the simulator keeps the log open and appends to it.
    const fs::path log = LogPath();
    if (!fs::exists(log))
        return;
    std::ofstream file(log, std::ios::binary | std::ios::trunc);
    if (!file)
        throw std::runtime_error("cannot empty the log " + log.string());
}

} // namespace testsupport
