// The simulated device (tests/support/SimulatedDevice.h) in Qt's terms: values
// as QString, the log as a QStringList, and its errors as failures of the
// running test.
#pragma once

#include "SimulatedDevice.h"

#include <QString>
#include <QStringList>
#include <initializer_list>
#include <utility>

namespace testing {

class SimulatorControl {
public:
    // Points KAVROSIM_CONTROL at a control file of its own; create it before the
    // simulator is first loaded, since the environment is read at load.
    SimulatorControl() = default;

    using Settings = std::initializer_list<std::pair<const char *, QString>>;

    // Replaces the control file with these settings (and the log setting), so
    // every other setting returns to its default. The simulator picks the new
    // file up at its next entry-point call.
    void Configure(Settings settings = {});

    // The log lines written since the last Configure or ClearLog.
    QStringList Log() const;
    // How many of them are reads (DIO_ReadAll).
    int Reads() const { return Device.Reads(); }
    void ClearLog();

private:
    testsupport::SimulatedDevice Device;
};

} // namespace testing
