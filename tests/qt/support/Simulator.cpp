/*
 * Converts settings and log lines between Qt and standard strings around the shared simulated
 * device.
 */
#include "Simulator.h"

#include "Checked.h"

namespace testing {

void SimulatorControl::Configure(Settings settings)
{
    testsupport::SimulatedDevice::Settings written;
    // Values become UTF-8 and keep the order given; a repeated key is passed on twice.
    for (const auto &[key, value] : settings)
        written.emplace_back(key, value.toStdString());
    Checked([&] { Device.Configure(written); });
}

QStringList SimulatorControl::Log() const
{
    QStringList lines;
    for (const std::string &line : Device.Log())
        lines << QString::fromStdString(line);
    return lines;
}

void SimulatorControl::ClearLog()
{
    Checked([&] { Device.ClearLog(); });
}

} // namespace testing
