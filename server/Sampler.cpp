#include "Sampler.h"

#include "Exceptions.h"
#include "Failed.h"

#include <algorithm>
#include <chrono>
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
        Current.Running = false;
    }
    Wake.notify_all();
    Thread.join();
}

std::uint64_t Sampler::Start(std::uint32_t points)
{
    const std::lock_guard<os::PriorityMutex> hold(Guard);
    if (Current.Running)
        return 0;
    // Room for every sample at once: no tick waits for the vector to grow.
    Taken.clear();
    Taken.reserve(points);
    Points = points;
    Current.Running = true;
    Current.Count = 0;
    Current.End = {};
    ++Current.Run;
    Wake.notify_all();
    return Current.Run;
}

void Sampler::Abort()
{
    const std::lock_guard<os::PriorityMutex> hold(Guard);
    Current.Running = false;
}

void Sampler::Clear()
{
    const std::lock_guard<os::PriorityMutex> hold(Guard);
    Current.Running = false;
    Taken.clear();
    Current.Count = 0;
}

scpi::AcquisitionState Sampler::State()
{
    const std::lock_guard<os::PriorityMutex> hold(Guard);
    return Current;
}

std::vector<scpi::Sample> Sampler::Samples(std::size_t first, std::size_t most)
{
    const std::lock_guard<os::PriorityMutex> hold(Guard);
    if (first >= Taken.size())
        return {};
    const std::size_t end = first + std::min(most, Taken.size() - first);
    return {Taken.begin() + std::ptrdiff_t(first), Taken.begin() + std::ptrdiff_t(end)};
}

// The sampler's thread: asleep until an acquisition starts.
void Sampler::Run()
{
    os::RaiseThreadPriority();
    std::unique_lock<os::PriorityMutex> lock(Guard);
    while (true) {
        Wake.wait(lock, [this] { return Quit || Current.Running; });
        if (Quit)
            return;
        const std::uint64_t run = Current.Run;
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
    using Clock = std::chrono::steady_clock;
    std::optional<os::PeriodicTimer> timer;
    try {
        timer.emplace(1);
    } catch (const core::EOutOfResources &error) {
        const std::lock_guard<os::PriorityMutex> hold(Guard);
        if (Current.Run == run) {
            Current.Running = false;
            Current.End = Failed<scpi::DeviceOutcome>(scpi::DeviceState::Failed, error.Message);
        }
        return;
    }
    const Clock::time_point start = Clock::now();
    while (true) {
        const bool stopping = timer->Wait() == os::PeriodicTimer::Wake::Stop;
        {
            const std::lock_guard<os::PriorityMutex> hold(Guard);
            if (stopping && Current.Run == run)
                Current.Running = false;
            if (!Current.Running || Current.Run != run)
                return;
        }
        const auto microseconds =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        const scpi::WordsReading reading = Read();
        const std::lock_guard<os::PriorityMutex> hold(Guard);
        if (!Current.Running || Current.Run != run)
            return; // stopped while it read
        if (!reading.Succeeded()) {
            Current.Running = false;
            Current.End = reading;
            return;
        }
        scpi::Sample sample;
        sample.Microseconds = std::uint64_t(microseconds);
        sample.Words[0] = reading.Words[0];
        sample.Words[1] = reading.Words[1];
        Taken.push_back(sample);
        Current.Count = Taken.size();
        if (Current.Count >= Points) {
            Current.Running = false;
            return;
        }
    }
}

} // namespace server
