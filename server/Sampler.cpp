#include "Sampler.h"

#include "Clock.h"
#include "Exceptions.h"
#include "Failed.h"
#include "Pacer.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace server {

Sampler::Sampler(std::function<scpi::WordsReading()> read, std::function<void()> ended)
    : Read(std::move(read)), Ended(std::move(ended)), Thread([this] { Run(); })
{
}

Sampler::~Sampler()
{
    {
        const std::lock_guard<os::PriorityMutex> hold(Guard);
        Quit = true;
        Runs.Abort();
        Interrupt();
    }
    Wake.notify_all();
    Thread.join();
}

std::uint64_t Sampler::Start(const scpi::AcquisitionSettings &settings)
{
    const std::lock_guard<os::PriorityMutex> hold(Guard);
    const std::uint64_t run = Runs.Start(settings);
    if (run != 0)
        Wake.notify_all();
    return run;
}

bool Sampler::Fire(bool anySource)
{
    const std::lock_guard<os::PriorityMutex> hold(Guard);
    return Runs.Fire(anySource);
}

void Sampler::Abort()
{
    const std::lock_guard<os::PriorityMutex> hold(Guard);
    Runs.Abort();
    Interrupt();
}

void Sampler::Clear()
{
    const std::lock_guard<os::PriorityMutex> hold(Guard);
    Runs.Clear();
    Interrupt();
}

void Sampler::Interrupt()
{
    if (Pacing)
        Pacing->Interrupt();
}

scpi::AcquisitionState Sampler::State()
{
    const std::lock_guard<os::PriorityMutex> hold(Guard);
    return Runs.State();
}

std::vector<scpi::Sample> Sampler::Samples(std::size_t first, std::size_t most)
{
    const std::lock_guard<os::PriorityMutex> hold(Guard);
    return Runs.Samples(first, most);
}

std::size_t Sampler::Samples(std::size_t first, std::size_t most, const scpi::Device::SamplesTaker &take)
{
    const std::lock_guard<os::PriorityMutex> hold(Guard);
    const scpi::SampleColumns columns = Runs.Columns(first, most);
    if (columns.size() > 0)
        take(columns);
    return columns.size();
}

// The sampler's thread: asleep until an acquisition starts.
void Sampler::Run()
{
    os::RaiseThreadPriority();
    std::unique_lock<os::PriorityMutex> lock(Guard);
    while (true) {
        // A run stopped before this thread took it up (ABORt right after
        // INITiate) has ended too: those waiting for its end are told.
        Wake.wait(lock, [this] { return Quit || Runs.State().Run != Handled; });
        if (Quit)
            return;
        const std::uint64_t run = Handled = Runs.State().Run;
        const bool going = Runs.Going(run);
        lock.unlock();
        if (going)
            Acquire(run);
        if (Ended)
            Ended();
        lock.lock();
    }
}

// One acquisition, as watch samples: paced to the run's interval (the first
// sample at once), a read that takes long passing over the intervals it
// spans, which the run counts. A stop request (Ctrl-C, SIGTERM) ends it: the
// server is stopping. ABORt, *RST and the server's end interrupt the wait at
// once, however long the interval.
void Sampler::Acquire(std::uint64_t run)
{
    std::optional<os::Pacer> pacer;
    const core::Clock::time_point start = core::Clock::now();
    {
        const std::lock_guard<os::PriorityMutex> hold(Guard);
        try {
            pacer.emplace(Runs.Settings().IntervalUs, start);
        } catch (const core::EOutOfResources &error) {
            Runs.End(run, Failed<scpi::DeviceOutcome>(scpi::DeviceState::Failed, error.Message));
            return;
        }
        Pacing = &*pacer;
    }
    std::uint64_t passedOver = 0;
    while (true) {
        os::Pacer::Wake wake = os::Pacer::Wake::Tick;
        std::optional<std::string> failure;
        try {
            wake = pacer->Wait();
        } catch (const core::EOutOfResources &error) {
            failure = error.Message;
        }
        // ABORt, *RST and the server's end interrupt the pacer; a tick needs
        // no look at the run, as a run stopped while it reads records nothing.
        if (wake != os::Pacer::Wake::Tick || failure) {
            const std::lock_guard<os::PriorityMutex> hold(Guard);
            if (failure)
                Runs.End(run, Failed<scpi::DeviceOutcome>(scpi::DeviceState::Failed, *failure));
            if (wake == os::Pacer::Wake::Stop && Runs.State().Run == run)
                Runs.Abort();
            if (!Runs.Going(run)) {
                Pacing = nullptr;
                return;
            }
        }
        if (wake == os::Pacer::Wake::Interrupted)
            continue; // the run goes on: no interval is due yet
        const std::int64_t microseconds = pacer->TickUs();
        const scpi::WordsReading reading = Read();
        const std::lock_guard<os::PriorityMutex> hold(Guard);
        Runs.PassOver(run, pacer->PassedOver() - passedOver);
        passedOver = pacer->PassedOver();
        // Nothing is kept of a run stopped while it read.
        if (!Runs.Record(run, std::uint64_t(microseconds), reading)) {
            Pacing = nullptr;
            return;
        }
    }
}

} // namespace server
