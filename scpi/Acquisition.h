// The acquisition's bookkeeping, written once for the server's sampler and
// the tests' fake device: the latest run's state and its samples, each with
// its time from the start. It keeps no clock and no thread and takes no lock:
// its owner takes the samples (on a timer, or by hand) and, where several
// threads reach it, holds the lock around every call.
#pragma once

#include "Device.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace scpi {

class Acquisition {
public:
    // A new run as the settings ask (`Points` samples), forgetting the samples of the run
    // before: its number, or 0 when a run is still going. Room for every
    // sample is made here, so no sample taken waits for the storage to grow.
    std::uint64_t Start(const AcquisitionSettings &settings);
    // Triggers the running run if it waits for its trigger (any source, or
    // the bus's alone): its next sample once armed is the trigger's. Gives
    // whether it waited.
    bool Fire(bool anySource);
    // Stops the running run; its samples stay.
    void Abort();
    // Stops the running run and forgets its samples.
    void Clear();
    // Whether run `run` is the latest and still going.
    bool Going(std::uint64_t run) const { return Latest.Running && Latest.Run == run; }
    // Stops run `run`, if it is the latest, with `end` (the failure that
    // stopped it) as how it ended.
    void End(std::uint64_t run, const DeviceOutcome &end);
    // Records a reading of run `run` taken `microseconds` after its start:
    // a failed reading ends the run with its failure, and the run's last
    // point ends it as done. Before its trigger a reading is offered to the
    // trigger's window, which keeps the pre-trigger samples; the trigger's
    // sample is kept after them. Gives whether the run goes on; a run
    // stopped or replaced meanwhile records nothing.
    bool Record(std::uint64_t run, std::uint64_t microseconds, const WordsReading &reading);
    // Counts intervals of run `run` that went without a sample.
    void PassOver(std::uint64_t run, std::uint64_t intervals);

    const AcquisitionState &State() const { return Latest; }
    // What the latest Start asked for.
    std::uint32_t Points() const { return Asked; }
    const AcquisitionSettings &Settings() const { return Requested; }
    // At most `most` samples of the latest run from the `first`.
    std::vector<Sample> Samples(std::size_t first, std::size_t most) const;
    // The same samples where they are kept: valid until the next Start or Clear.
    SampleColumns Columns(std::size_t first, std::size_t most) const;

private:
    void Keep(const Sample &sample);

    AcquisitionState Latest;
    std::uint32_t Asked = 0;
    AcquisitionSettings Requested;
    AcquisitionSettings::TriggerSource Source = AcquisitionSettings::TriggerSource::Immediate;
    std::optional<core::TriggerWindow<Sample>> Window; // while the run waits for its trigger
    // The samples kept, a column for each half: their inputs packed as a
    // block of words sends them, and their times.
    std::vector<std::uint32_t> TakenInputs;
    std::vector<std::uint64_t> TakenTimes;
};

} // namespace scpi
