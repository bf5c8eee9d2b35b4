// The floor under any 1 kHz poller on this machine: a loop that does nothing but
// wait for a periodic timerfd, for the given number of seconds. Prints its CPU
// time (user + system) per tick, for comparison with ostreltest-cli watch.
//   timer_floor [seconds]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    itimerspec period{};
    period.it_interval.tv_nsec = 1000000;
    period.it_value.tv_nsec = 1;
    if (fd < 0 || timerfd_settime(fd, 0, &period, nullptr) != 0)
        return 1;
    const long ticks = long(seconds * 1000);
    std::uint64_t expirations = 0;
    for (long tick = 0; tick < ticks; ++tick)
        if (read(fd, &expirations, sizeof expirations) != sizeof expirations)
            return 1;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                     + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("%ld %.6f\n", ticks, cpu);
    return 0;
}
