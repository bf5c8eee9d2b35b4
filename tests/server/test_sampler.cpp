// The sampler's thread: every run it is given ends with its callback, also a
// run stopped before the thread took it up, so that whoever waits for the end
// (a session in *OPC?) is told.
#include "Sampler.h"

#include <doctest/doctest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

TEST_CASE("every run ends with the callback, also one aborted or cleared before the thread took it up")
{
    std::mutex guard;
    std::condition_variable changed;
    int ended = 0;
    server::Sampler sampler([] { return scpi::WordsReading{}; }, [&] {
        const std::lock_guard<std::mutex> hold(guard);
        ++ended;
        changed.notify_all();
    });
    scpi::AcquisitionSettings settings;
    settings.Points = 1000000; // runs until stopped
    for (int run = 1; run <= 50; ++run) {
        CAPTURE(run);
        // Started and stopped at once: the thread has most likely not woken
        // between the two calls.
        REQUIRE(sampler.Start(settings) != 0);
        if (run % 2)
            sampler.Abort();
        else
            sampler.Clear();
        std::unique_lock<std::mutex> hold(guard);
        REQUIRE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return ended == run; }));
    }
}
