#include "Sampler.h"

#include "Clock.h"
#include "Exceptions.h"
#include "Failed.h"

#include <mutex>
#include <optional>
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
}

void Sampler::Clear()
{
    const std::lock_guard<os::PriorityMutex> hold(Guard);
    Runs.Clear();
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

// The sampler's thread: asleep until an acquisition starts.
void Sampler::Run()
{
    os::RaiseThreadPriority();
    std::unique_lock<os::PriorityMutex> lock(Guard);
    while (true) {
        Wake.wait(lock, [this] { return Quit || Runs.State().Running; });
        if (Quit)
            return;
        const std::uint64_t run = Runs.State().Run;
        lock.unlock();
        Acquire(run);
        if (Ended)
            Ended();
        lock.lock();
    }
}

// One acquisition, as watch samples: the timer fires at once and then every
// millisecond, and ticks missed while a read took long make one. A stop
// request (Ctrl-C, SIGTERM) ends it: the server is stopping.
void Sampler::Acquire(std::uint64_t run)
{
    std::optional<os::PeriodicTimer> timer;
    try {
        timer.emplace(1);
    } catch (const core::EOutOfResources &error) {
        const std::lock_guard<os::PriorityMutex> hold(Guard);
        Runs.End(run, Failed<scpi::DeviceOutcome>(scpi::DeviceState::Failed, error.Message));
        return;
    }
    const core::Clock::time_point start = core::Clock::now();
    while (true) {
        const bool stopping = timer->Wait() == os::PeriodicTimer::Wake::Stop;
        {
            const std::lock_guard<os::PriorityMutex> hold(Guard);
            if (stopping && Runs.State().Run == run)
                Runs.Abort();
            if (!Runs.Going(run))
                return;
        }
        const std::int64_t microseconds = core::MicrosecondsSince(start);
        const scpi::WordsReading reading = Read();
        const std::lock_guard<os::PriorityMutex> hold(Guard);
        // Nothing is kept of a run stopped while it read.
        if (!Runs.Record(run, std::uint64_t(microseconds), reading))
            return;
    }
}

} // namespace server
