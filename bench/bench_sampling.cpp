// The server's acquisition against the device's own limit, on the simulated
// library beside the program, in one run:
//   - free-running (SAMPle:TIMer MIN): samples per second of the sampler
//     beside a bare loop that calls DIO_ReadAll back to back on a thread of
//     the same priority, alternating, and their ratio;
//   - paced at a short interval (100 us unless told): the intervals passed
//     over and the lateness of each sample after its interval was due
//     (p50, p99, largest), as the samples' own times give them.
// Prints figures and never fails on a time. Linux and Windows (under Wine).
// The simulated device's settings apply (KAVROSIM_LATENCY_US=10: reads of 10 us).
//   bench_sampling [--points N] [--runs R] [--interval-us U] [--paced-points N]
#include "DeviceLink.h"
#include "LinkedDevice.h"
#include "System.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// DIO_ReadAll back to back, as fast as the library answers: reads per second.
// On a thread of the sampler's priority, so that the simulated device's
// delays sleep alike in both.
double BareLoop(std::uint32_t reads)
{
    double rate = 0;
    std::thread thread([&] {
        os::RaiseThreadPriority();
        KavroPortBuffer buffer{};
        const Clock::time_point start = Clock::now();
        for (std::uint32_t i = 0; i < reads; ++i)
            if (ReadAllProc(DeviceIndex, &buffer) != 0)
                std::exit(1);
        rate = reads / SecondsSince(start);
    });
    thread.join();
    return rate;
}

// One acquisition of the server's own sampler, waited for to its end.
class Acquisitions {
public:
    Acquisitions()
        : Device([this] {
              const std::lock_guard<std::mutex> hold(Guard);
              Ended = true;
              Done.notify_all();
          }, [](const scpi::PortWords &) { return scpi::SelfTestResult{}; })
    {
    }

    // Samples per second from the start to the end; the samples are kept.
    double Run(std::uint32_t points, std::uint32_t intervalUs)
    {
        scpi::AcquisitionSettings settings;
        settings.Points = points;
        settings.IntervalUs = intervalUs;
        std::unique_lock<std::mutex> lock(Guard);
        Ended = false;
        const Clock::time_point start = Clock::now();
        if (Device.Start(settings) == 0)
            std::exit(1);
        Done.wait(lock, [this] { return Ended; });
        const double seconds = SecondsSince(start);
        const scpi::AcquisitionState state = Device.Acquisition();
        if (!state.End.Succeeded() || state.Count != points) {
            std::fprintf(stderr, "the acquisition ended early: %s\n", state.End.Sentence.c_str());
            std::exit(1);
        }
        return points / seconds;
    }

    std::vector<scpi::Sample> Samples(std::uint32_t points)
    {
        std::vector<scpi::Sample> samples;
        for (std::size_t first = 0; first < points;) {
            const std::size_t taken = Device.Samples(first, points - first, [&](const scpi::SampleColumns &columns) {
                for (std::size_t i = 0; i < columns.size(); ++i)
                    samples.push_back({columns.Microseconds[i],
                                       {std::uint16_t(columns.Inputs[i]), std::uint16_t(columns.Inputs[i] >> 16)}});
            });
            if (taken == 0)
                break;
            first += taken;
        }
        return samples;
    }
    std::uint64_t PassedOver() { return Device.Acquisition().PassedOver; }

private:
    std::mutex Guard;
    std::condition_variable Done;
    bool Ended = false;
    server::LinkedDevice Device; // last: its sampler's thread starts once the rest is there
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    std::uint32_t points = 1000000, runs = 5, intervalUs = 100, pacedPoints = 20000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const auto value = std::uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
        if (option == "--points")
            points = value;
        else if (option == "--runs")
            runs = value;
        else if (option == "--interval-us")
            intervalUs = value;
        else if (option == "--paced-points")
            pacedPoints = value;
    }
    if (core::LoadAndBind().Result != core::LinkResult::Linked || !core::DetectDevice().Succeeded) {
        std::fprintf(stderr, "no simulated device beside the program\n");
        return 1;
    }
    Acquisitions acquisitions;

    std::vector<double> bare, sampled;
    for (std::uint32_t run = 0; run < runs; ++run) {
        bare.push_back(BareLoop(points));
        sampled.push_back(acquisitions.Run(points, 0));
        std::printf("run %u: bare DIO_ReadAll loop %.0f reads/s, free-running acquisition %.0f samples/s (%.2fx)\n",
                    run + 1, bare.back(), sampled.back(), sampled.back() / bare.back());
    }
    std::printf("free-running, %u points, median of %u: bare loop %.0f reads/s, acquisition %.0f samples/s: %.2fx\n",
                points, runs, Median(bare), Median(sampled), Median(sampled) / Median(bare));

    acquisitions.Run(pacedPoints, intervalUs);
    const std::vector<scpi::Sample> samples = acquisitions.Samples(pacedPoints);
    // Each sample's interval: the latest due at its time, or the one after its
    // sample before's; its lateness is how long after that interval was due.
    std::vector<double> late;
    std::uint64_t interval = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::uint64_t due = samples[i].Microseconds / intervalUs;
        interval = i == 0 ? due : std::max(interval + 1, due);
        late.push_back(double(samples[i].Microseconds - interval * intervalUs));
    }
    std::sort(late.begin(), late.end());
    const auto at = [&](double share) { return late[std::min(late.size() - 1, std::size_t(share * late.size()))]; };
    std::printf("every %u us, %u points: %llu of %llu intervals passed over; lateness p50 %.0f us, p99 %.0f us, "
                "largest %.0f us\n",
                intervalUs, pacedPoints, static_cast<unsigned long long>(acquisitions.PassedOver()),
                static_cast<unsigned long long>(interval + 1), at(0.5), at(0.99), late.back());
    core::ReleaseLibrary();
    return 0;
}
