// Two figures of the trigger and of fetching, printed, never judged:
//
//   trigger_fetch latency [--runs N]: the instrument's sampler (server::Sampler,
//   its timer and its acquisition) on a device whose inputs the benchmark
//   changes at a known moment: from the pattern appearing at the inputs to the
//   read that becomes the trigger's sample, for each run, beside the interval;
//   and whether that sample is the first read to see the pattern.
//
//   trigger_fetch fetch [--points N] [--rounds N] [--cpus SERVER,CLIENT|none]:
//   FETCh? of an acquisition of N points (1,000,000 by default) as an
//   INTeger block over the server's raw socket transport
//   (server::raw::RawSocket and the session hub, on Asio), beside a bare
//   socket on a thread of its own sending the same bytes, in alternating
//   rounds: the median bytes per second of each and their ratio; then how
//   long a session takes to make each reply. The acquisition is filled by
//   hand, so no sampling is timed. The server's loop and the bare socket's
//   thread run on one CPU, the client on another (the last two this process
//   may use unless --cpus says), since where the threads land moves a
//   loopback transfer by more than the server's own work.
#include "Clock.h"
#include "Device.h"
#include "Sampler.h"
#include "Session.h"
#include "SessionHub.h"
#include "transports/raw/RawSocket.h"

#include "Asio.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int Latency(int runs)
{
    constexpr std::uint32_t IntervalUs = 1000; // the sampler's interval
    constexpr std::size_t Slots = 65536;
    std::atomic<bool> present{false};
    std::atomic<std::uint32_t> reads{0};
    std::atomic<std::int64_t> firstSeen{-1};    // the first read to see the pattern
    std::vector<Clock::time_point> readAt(Slots); // when each read returned, by number
    std::mutex guard;
    std::condition_variable ended;
    bool over = false;

    server::Sampler sampler(
        [&] {
            const std::uint32_t n = reads.fetch_add(1);
            scpi::WordsReading reading;
            const bool seen = present.load();
            reading.Words[0] = seen ? 0x0010 : 0x0000;
            reading.Words[1] = std::uint16_t(n);
            std::int64_t none = -1;
            if (seen)
                firstSeen.compare_exchange_strong(none, n);
            readAt[n % Slots] = Clock::now();
            return reading;
        },
        [&] {
            const std::lock_guard<std::mutex> hold(guard);
            over = true;
            ended.notify_all();
        });

    std::mt19937 random(12345);
    std::vector<double> lateness;
    int late = 0, wrong = 0;
    for (int run = 0; run < runs; ++run) {
        present = false;
        reads = 0;
        firstSeen = -1;
        over = false;
        scpi::AcquisitionSettings settings;
        settings.Points = 10;
        settings.PreTrigger = 5;
        settings.Source = scpi::AcquisitionSettings::TriggerSource::Condition;
        settings.Condition = {core::TriggerKind::Equal, 0x0010, 0x00FF, 0};
        if (sampler.Start(settings) == 0)
            return std::fprintf(stderr, "trigger_fetch: an acquisition is still running\n"), 1;
        // The pattern comes at some moment within an interval, once the
        // pre-trigger samples are in.
        std::this_thread::sleep_for(std::chrono::microseconds(10000 + random() % 10000));
        const Clock::time_point appeared = Clock::now();
        present = true;
        {
            std::unique_lock<std::mutex> hold(guard);
            if (!ended.wait_for(hold, std::chrono::seconds(10), [&] { return over; }))
                return std::fprintf(stderr, "trigger_fetch: no trigger within 10 s\n"), 1;
        }
        const scpi::AcquisitionState state = sampler.State();
        const std::vector<scpi::Sample> samples = sampler.Samples(state.TriggerIndex, 1);
        if (!state.Triggered || samples.empty())
            return std::fprintf(stderr, "trigger_fetch: the run ended without its trigger\n"), 1;
        const std::uint32_t number = samples[0].Words[1];
        const double us = std::chrono::duration<double, std::micro>(readAt[number % Slots] - appeared).count();
        lateness.push_back(us);
        if (us > IntervalUs)
            ++late;
        if (std::int64_t(number) != firstSeen.load())
            ++wrong;
        std::printf("run %d: the trigger's sample %u us after the pattern appeared, index %zu%s\n", run + 1,
                    unsigned(us + 0.5), state.TriggerIndex,
                    std::int64_t(number) == firstSeen.load() ? "" : " (not the first read to see it)");
    }
    std::printf("trigger latency over %d runs at a %u us interval: median %.0f us, max %.0f us; "
                "%d runs more than one interval late, %d runs whose trigger was not the first read to see it\n",
                runs, unsigned(IntervalUs), Median(lateness), *std::max_element(lateness.begin(), lateness.end()), late,
                wrong);
    return 0;
}

// A device whose acquisition holds `points` samples taken by hand.
class FilledDevice final : public scpi::Device {
public:
    explicit FilledDevice(std::uint32_t points)
    {
        scpi::AcquisitionSettings settings;
        settings.Points = points;
        const std::uint64_t run = Runs.Start(settings);
        scpi::WordsReading reading;
        for (std::uint32_t k = 0; k < points; ++k) {
            reading.Words[0] = std::uint16_t(k);
            reading.Words[1] = std::uint16_t(k >> 16);
            Runs.Record(run, std::uint64_t(k) * 1000, reading);
        }
    }
    scpi::WordsReading Read() override { return {}; }
    scpi::DeviceOutcome Write(const scpi::PortWords &) override { return {}; }
    std::optional<std::uint32_t> Index() override { return 0; }
    scpi::SelfTestResult SelfTest(const scpi::PortWords &) override { return {}; }
    std::uint64_t Start(const scpi::AcquisitionSettings &) override { return 0; }
    bool Fire(bool) override { return false; }
    void Abort() override {}
    void Clear() override {}
    scpi::AcquisitionState Acquisition() override { return Runs.State(); }
    std::size_t Samples(std::size_t first, std::size_t most, const SamplesTaker &take) override
    {
        const scpi::SampleColumns columns = Runs.Columns(first, most);
        if (columns.size() > 0)
            take(columns);
        return columns.size();
    }

private:
    scpi::Acquisition Runs;
};

// Sends the query and reads `expected` bytes back: the seconds it took.
double Fetch(asio::ip::tcp::socket &socket, const std::string &query, std::size_t expected, std::vector<char> &buffer)
{
    const Clock::time_point start = Clock::now();
    asio::write(socket, asio::buffer(query));
    std::size_t received = 0;
    while (received < expected)
        received += socket.read_some(asio::buffer(buffer.data(), std::min(buffer.size(), expected - received)));
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The calling thread onto `cpu` (none: left to the scheduler).
void Pin(std::optional<int> cpu)
{
    if (!cpu)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(*cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        std::fprintf(stderr, "trigger_fetch: cannot run on CPU %d\n", *cpu);
}

int FetchBlock(std::uint32_t points, int rounds, std::optional<int> serverCpu, std::optional<int> clientCpu)
{
    using asio::ip::tcp;
    FilledDevice device(points);
    asio::io_context io;
    server::SessionHub hub(io, device, {"KavroUSB", "bench"});
    server::raw::RawSocket raw(io, hub, tcp::endpoint(asio::ip::address_v4::loopback(), 0), 4);
    raw.Begin();
    Pin(clientCpu);
    std::thread loop([&] {
        Pin(serverCpu);
        io.run();
    });

    // The reply, once: its length, and the same bytes for the bare socket.
    asio::io_context clients;
    tcp::socket instrument(clients);
    instrument.connect(raw.Local());
    instrument.set_option(tcp::no_delay(true));
    asio::write(instrument, asio::buffer(std::string("FORM INT\n")));
    // #<digits><length><data> and an LF.
    const std::string length = std::to_string(4 * std::size_t(points));
    const std::size_t expected = 2 + length.size() + 4 * std::size_t(points) + 1;
    std::string reply(expected, '\0');
    asio::write(instrument, asio::buffer(std::string("FETC?\n")));
    asio::read(instrument, asio::buffer(reply));
    if (reply.compare(0, 2 + length.size(), "#" + std::to_string(length.size()) + length) != 0 || reply.back() != '\n')
        return std::fprintf(stderr, "trigger_fetch: not the block expected\n"), 1;

    // The bare socket: a plain blocking server answering each line with the
    // reply.
    tcp::acceptor acceptor(clients, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::thread bare([&] {
        Pin(serverCpu);
        asio::io_context own;
        tcp::socket peer(own);
        acceptor.accept(peer);
        peer.set_option(tcp::no_delay(true));
        char line[64];
        try {
            while (true) {
                std::size_t got = 0;
                while (got == 0 || line[got - 1] != '\n')
                    got += peer.read_some(asio::buffer(line + got, sizeof line - got));
                // As large a send as the system takes each time, as the
                // server's own writes are.
                for (std::size_t sent = 0; sent < reply.size();)
                    sent += peer.write_some(asio::buffer(reply.data() + sent, reply.size() - sent));
            }
        } catch (const boost::system::system_error &) {
            // the client has gone
        }
    });
    tcp::socket plain(clients);
    plain.connect(acceptor.local_endpoint());
    plain.set_option(tcp::no_delay(true));

    std::vector<char> buffer(1 << 20);
    std::vector<double> served, bareTimes;
    for (int round = 0; round < rounds; ++round) {
        served.push_back(Fetch(instrument, "FETC?\n", reply.size(), buffer));
        bareTimes.push_back(Fetch(plain, "FETC?\n", reply.size(), buffer));
    }
    // Where the time goes: each reply made by a session of its own, without
    // a socket, on the server's loop (its thread's memory is the server's):
    // the block above, and beside it the times as a block and the words as
    // ASCII.
    const auto made = [&](const char *format, const char *query) {
        std::promise<double> median;
        asio::post(io, [&] {
            scpi::Session session(hub.Shared(), "bench");
            session.Execute(format);
            std::vector<double> times;
            for (int round = 0; round < rounds; ++round) {
                const Clock::time_point start = Clock::now();
                const std::string made = session.Execute(query);
                times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
                if (made.size() < 2)
                    std::fprintf(stderr, "trigger_fetch: no reply to %s\n", query);
            }
            median.set_value(Median(times) * 1e3);
        });
        return median.get_future().get();
    };
    const double madeBlock = made("FORM INT", "FETC?"), madeTimes = made("FORM INT", "FETC:TIM?"),
                 madeText = made("FORM ASC", "FETC?");

    plain.close();
    bare.join();
    instrument.close();
    // As the server stops: the transport ends its connections, and the loop runs out of work.
    asio::post(io, [&] { raw.Stop(); });
    loop.join();

    const double bytes = double(reply.size());
    const double servedRate = bytes / Median(served), bareRate = bytes / Median(bareTimes);
    std::printf("FETCh? of %u points as an INTeger block of %zu bytes, %d rounds each, alternating: "
                "serve's raw socket median %.0f MB/s (%.1f ms), bare socket %.0f MB/s (%.1f ms), ratio %.2f\n",
                unsigned(points), reply.size(), rounds, servedRate / 1e6, Median(served) * 1e3, bareRate / 1e6,
                Median(bareTimes) * 1e3, servedRate / bareRate);
    if (serverCpu)
        std::printf("server and bare socket on CPU %d, client on CPU %d\n", *serverCpu, *clientCpu);
    else
        std::printf("threads not pinned\n");
    std::printf("made by a session without a socket, medians: FETCh? in INTeger %.2f ms, FETCh:TIMe? in INTeger "
                "%.2f ms, FETCh? in ASCii %.2f ms\n",
                madeBlock, madeTimes, madeText);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    const auto option = [&](const char *name, long fallback) {
        for (int i = 2; i + 1 < argc; ++i)
            if (std::strcmp(argv[i], name) == 0)
                return std::atol(argv[i + 1]);
        return fallback;
    };
    if (mode == "latency")
        return Latency(int(option("--runs", 50)));
    if (mode == "fetch") {
        // --cpus SERVER,CLIENT, none, or by default the last two CPUs this process may use.
        std::optional<int> server, client;
        const char *cpus = "";
        for (int i = 2; i + 1 < argc; ++i)
            if (std::strcmp(argv[i], "--cpus") == 0)
                cpus = argv[i + 1];
        if (std::strcmp(cpus, "none") != 0) {
            int first = -1, second = -1;
            if (std::sscanf(cpus, "%d,%d", &first, &second) != 2) {
                cpu_set_t allowed;
                CPU_ZERO(&allowed);
                sched_getaffinity(0, sizeof allowed, &allowed);
                for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                    if (CPU_ISSET(cpu, &allowed)) {
                        second = first;
                        first = cpu;
                    }
            }
            if (first >= 0 && second >= 0) {
                server = first;
                client = second;
            }
        }
        return FetchBlock(std::uint32_t(option("--points", 1000000)), int(option("--rounds", 9)), server, client);
    }
    std::fprintf(stderr, "usage: trigger_fetch latency [--runs N] | fetch [--points N] [--rounds N] "
                         "[--cpus SERVER,CLIENT|none]\n");
    return 2;
}
