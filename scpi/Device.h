// What the instrument asks of the device and of the acquisition that samples
// it: the interface that the server implements over the device link and its
// millisecond timer, and that the tests implement with a fake. Its calls come
// from the connections; an implementation makes its device calls one at a time,
// its own samples included, and may be called from several threads.
#pragma once

#include "Trigger.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace scpi {

enum class DeviceState {
    Done,
    Failed,  // the library reported an error, or faulted inside a call
    Missing, // no library linked or no device detected
};

struct DeviceOutcome {
    DeviceState State = DeviceState::Done;
    // Failed: the device link's sentence ("Error 5 reading.") or the fault's
    // message; Missing: the refusal ("Not detected, can't read.").
    std::string Sentence;

    bool Succeeded() const { return State == DeviceState::Done; }
};

struct WordsReading : DeviceOutcome {
    std::uint16_t Words[2] = {0, 0};
};

// The two output words, word 0 first.
using PortWords = std::array<std::uint16_t, 2>;

// A faulty input line found by the loopback self-test: its number (word 0's
// bits 0 to 15, then word 1's) and the report's sentence for it,
// "w0_3 stuck low".
struct LineFault {
    int Line = 0;
    std::string Sentence;
};

// The self-test's verdicts: the faulty lines, none when every line is good.
// A failed outcome means the test could not finish and judged no line.
struct SelfTestResult : DeviceOutcome {
    std::vector<LineFault> Faults;
};

struct Sample {
    std::uint64_t Microseconds = 0; // from the start of the acquisition
    std::uint16_t Words[2] = {0, 0};
};

// Consecutive samples where the acquisition keeps them, a column for each
// half, of one length: their inputs (word 0 in the low 16 bits, word 1 in the
// high, as core::InputBits packs them) and their times from the start.
struct SampleColumns {
    std::span<const std::uint32_t> Inputs;
    std::span<const std::uint64_t> Microseconds;

    std::size_t size() const { return Inputs.size(); }
};

// What an acquisition is asked to do: how many samples it keeps. Every
// setting of an acquisition travels here, from the session that starts it to
// whatever samples the device.
struct AcquisitionSettings {
    std::uint32_t Points = 0;

    // The sample interval: interval k is due k intervals after the start, in
    // microseconds; 0 is free-running, each read starting when the last one
    // returned.
    std::uint32_t IntervalUs = 1000;

    // The trigger: what starts the keeping of samples, and how many of those
    // taken before it are kept too (fewer than Points). Immediate: at once;
    // Bus: *TRG or the transport's trigger; Condition: the first sample that
    // meets the condition. TRIGger:IMMediate triggers any waiting acquisition.
    enum class TriggerSource { Immediate, Bus, Condition };
    TriggerSource Source = TriggerSource::Immediate;
    core::TriggerCondition Condition;
    std::uint32_t PreTrigger = 0;
};

// The latest acquisition. Run counts the acquisitions started so far (0 before
// the first); End tells how the latest one ended: Done, or the failure of the
// read that stopped it.
struct AcquisitionState {
    std::uint64_t Run = 0;
    bool Running = false;
    std::size_t Count = 0;
    DeviceOutcome End;

    // The intervals that went without a sample because a read (or the
    // system) kept the sampler past them; 0 free-running.
    std::uint64_t PassedOver = 0;
    // The readings taken, those before the trigger that were not kept
    // included: with PassedOver, the intervals the run has spanned.
    std::uint64_t Readings = 0;

    // The trigger: Waiting while the run waits for it (sampling, keeping only
    // the pre-trigger samples, Count 0); Triggered once it has come (at the
    // start for an immediate one without pre-trigger samples), with the
    // index of its sample among those kept and its time from the start
    // (known from its sample on). Armed: the run waited for it at its start.
    bool Armed = false;
    bool Waiting = false;
    bool Triggered = false;
    std::size_t TriggerIndex = 0;
    std::optional<std::uint64_t> TriggerMicroseconds;
};

class Device {
public:
    virtual ~Device() = default;

    // Both input words.
    virtual WordsReading Read() = 0;
    // The two output words, in one call: the device takes both at once.
    virtual DeviceOutcome Write(const PortWords &words) = 0;
    // The detected device's index; nothing without a device.
    virtual std::optional<std::uint32_t> Index() = 0;
    // The loopback self-test, which leaves `leave` on the outputs however it
    // ends.
    virtual SelfTestResult SelfTest(const PortWords &leave) = 0;

    // Starts sampling both input words at the settings' interval until their
    // points are taken after the trigger, forgetting the samples of the
    // acquisition before.
    // Gives the new run's number, or 0 when an acquisition is still running.
    virtual std::uint64_t Start(const AcquisitionSettings &settings) = 0;
    // Triggers the running acquisition if it waits for its trigger: with
    // `anySource`, whatever its source (TRIGger:IMMediate), else only one
    // waiting for the bus's (*TRG). Gives whether one was waiting.
    virtual bool Fire(bool anySource) = 0;
    // Stops a running acquisition; its samples stay.
    virtual void Abort() = 0;
    // Stops a running acquisition and forgets its samples.
    virtual void Clear() = 0;
    virtual AcquisitionState Acquisition() = 0;
    // At most `most` samples of the latest acquisition from the `first`,
    // given to `take` where the acquisition keeps them, without a copy (not
    // called when there are none): the columns are valid only during the
    // call, which holds up the acquisition, so `take` does little with them
    // (writes a piece of a reply). Gives how many.
    using SamplesTaker = std::function<void(const SampleColumns &)>;
    virtual std::size_t Samples(std::size_t first, std::size_t most, const SamplesTaker &take) = 0;
};

} // namespace scpi
