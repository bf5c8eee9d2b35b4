// The acquisition: a thread of its own that samples the inputs at the
// acquisition's interval (os::Pacer) while an acquisition runs, and waits for
// no connection. It drives the acquisition's bookkeeping (scpi::Acquisition)
// behind its lock; the device calls it makes go through the read it is given.
#pragma once

#include "Acquisition.h"
#include "Device.h"
#include "Pacer.h"
#include "System.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace server {

class Sampler {
public:
    // `read` reads the inputs once, behind the device's one-call-at-a-time
    // lock; `ended` is called on the sampler's thread each time an
    // acquisition ends.
    Sampler(std::function<scpi::WordsReading()> read, std::function<void()> ended);
    ~Sampler();
    Sampler(const Sampler &) = delete;
    Sampler &operator=(const Sampler &) = delete;

    // As scpi::Device's: a new acquisition of `points` samples (0 when one
    // runs) as the settings ask, stopping it, clearing its samples, its state, its samples.
    std::uint64_t Start(const scpi::AcquisitionSettings &settings);
    bool Fire(bool anySource);
    void Abort();
    void Clear();
    scpi::AcquisitionState State();
    std::vector<scpi::Sample> Samples(std::size_t first, std::size_t most);
    std::size_t Samples(std::size_t first, std::size_t most, const scpi::Device::SamplesTaker &take);

private:
    void Run();
    void Acquire(std::uint64_t run);
    // Ends the pacer's wait at once, so that a stopped run leaves it however
    // long its interval (with Guard held).
    void Interrupt();

    os::PriorityMutex Guard; // the acquisition's state and samples, taken by every connection too
    std::condition_variable_any Wake;
    scpi::Acquisition Runs; // the latest run and its samples
    os::Pacer *Pacing = nullptr; // the running acquisition's pacer, while it has one
    bool Quit = false;
    std::uint64_t Handled = 0; // the last run the thread has taken up
    std::function<scpi::WordsReading()> Read;
    std::function<void()> Ended;
    std::thread Thread; // last: it starts once the rest is there
};

} // namespace server
