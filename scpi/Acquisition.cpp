#include "Acquisition.h"

#include <algorithm>

namespace scpi {

std::uint64_t Acquisition::Start(const AcquisitionSettings &settings)
{
    if (Latest.Running)
        return 0;
    Taken.clear();
    Taken.reserve(settings.Points);
    Asked = settings.Points;
    Requested = settings;
    Latest.PassedOver = 0;
    Latest.Running = true;
    Latest.Count = 0;
    Latest.End = {};
    return ++Latest.Run;
}

void Acquisition::Abort()
{
    Latest.Running = false;
}

void Acquisition::Clear()
{
    Latest.Running = false;
    Taken.clear();
    Latest.Count = 0;
    Latest.PassedOver = 0;
}

void Acquisition::End(std::uint64_t run, const DeviceOutcome &end)
{
    if (Latest.Run != run)
        return;
    Latest.Running = false;
    Latest.End = end;
}

bool Acquisition::Record(std::uint64_t run, std::uint64_t microseconds, const WordsReading &reading)
{
    if (!Going(run))
        return false;
    if (!reading.Succeeded()) {
        End(run, reading);
        return false;
    }
    Sample sample;
    sample.Microseconds = microseconds;
    sample.Words[0] = reading.Words[0];
    sample.Words[1] = reading.Words[1];
    Taken.push_back(sample);
    Latest.Count = Taken.size();
    if (Latest.Count >= Asked) {
        Latest.Running = false;
        return false;
    }
    return true;
}

void Acquisition::PassOver(std::uint64_t run, std::uint64_t intervals)
{
    if (Going(run))
        Latest.PassedOver += intervals;
}

std::vector<Sample> Acquisition::Samples(std::size_t first, std::size_t most) const
{
    if (first >= Taken.size())
        return {};
    const std::size_t end = first + std::min(most, Taken.size() - first);
    return {Taken.begin() + std::ptrdiff_t(first), Taken.begin() + std::ptrdiff_t(end)};
}

} // namespace scpi
