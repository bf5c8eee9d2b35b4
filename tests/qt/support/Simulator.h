// Drives the simulated device through its control file and reads its log of the
// calls that reached it.
#pragma once

#include <QStringList>
#include <QTemporaryDir>
#include <initializer_list>
#include <utility>

namespace testing {

class SimulatorControl {
public:
    // Points KAVROSIM_CONTROL at a control file of its own; create it before the
    // simulator is first loaded, since the environment is read at load.
    SimulatorControl();

    using Settings = std::initializer_list<std::pair<const char *, QString>>;

    // Replaces the control file with these settings (and the log setting), so
    // every other setting returns to its default. The simulator picks the new
    // file up at its next entry-point call.
    void Configure(Settings settings = {});

    // The log lines written since the last Configure or ClearLog.
    QStringList Log() const;
    void ClearLog();

    QString ControlPath() const;
    QString LogPath() const;

private:
    QTemporaryDir Folder;
    int Generation = 0;
};

} // namespace testing
