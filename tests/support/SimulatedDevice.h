// The simulated device as a test drives it: its settings written to a control
// file of its own, which the simulator reads again whenever the file changes,
// and its log of the calls that reached it.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Sets a variable of this process's environment, which a library loaded
// afterwards sees (on Windows an empty value removes it).
void SetEnvironment(const char *name, const std::string &value);

// A control file and a log in a folder of their own under the system's
// temporary folder, removed with it. Every failure throws std::runtime_error
// (or std::filesystem::filesystem_error) naming the file.
class SimulatedDevice {
public:
    // Settings are key=value lines of the control file, e.g. {"inputs", "counter"}.
    using Settings = std::vector<std::pair<std::string, std::string>>;

    // Points KAVROSIM_CONTROL at the control file and writes the defaults.
    // Create it before the simulator is first loaded: the simulator reads its
    // environment when it is loaded.
    SimulatedDevice();
    ~SimulatedDevice();
    SimulatedDevice(const SimulatedDevice &) = delete;
    SimulatedDevice &operator=(const SimulatedDevice &) = delete;

    // Replaces the control file with these settings and the log setting, so
    // every other setting returns to its default, and empties the log. The
    // simulator takes the new settings up at its next call.
    void Configure(const Settings &settings = {});

    // The log's lines written since the last Configure or ClearLog.
    std::vector<std::string> Log() const;
    // How many of them are reads (DIO_ReadAll).
    int Reads() const;
    void ClearLog();

    std::filesystem::path ControlPath() const { return Folder / "control"; }
    std::filesystem::path LogPath() const { return Folder / "calls.log"; }

private:
    std::filesystem::path Folder;
    int Generation = 0;
};

} // namespace testsupport
