// Continuous-read benchmark of the Windows window: the real window, polling the
// simulated device. Prints reads per second (counted by the device's log),
// updates of the read value per second, CPU time per tick (user + kernel) and
// the timer's source, for a steady value, a value that changes every tick and a
// slow device. Prints figures only; it never fails on a time.
//
//   bench_polling_win32 [--seconds S] [--runs N] [--timer multimedia|waitable-hr|waitable]
#include "Application.h"
#include "DynamicLibrary.h"
#include "MainUnit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Case {
    const char *Name;
    const char *Settings;
};

const Case Cases[] = {
    {"steady value", "inputs=00FF 1234"},
    {"changes every tick", "inputs=counter"},
    {"2 ms device latency", "inputs=00FF 1234\nlatency_us=2000"},
};

struct Figures {
    double ReadsPerSecond;
    double UpdatesPerSecond;
    double CpuMicrosecondsPerTick;
    double CpuPercent;
};

// The times cover all threads since the process started, in units of 100 ns, so Run takes the
// difference of two calls: 20000000 units make 2 s.
double CpuSeconds()
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto seconds = [](const FILETIME &t) {
        return double((ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

double Now()
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return double(counter.QuadPart) / double(frequency.QuadPart);
}

// Reads the log from its start on each call, at a cost that grows with the log, so Run calls it
// outside the timed stretch. Only lines that begin with the name count, and a log that cannot be
// opened gives 0.
long DeviceReads(const std::string &logPath)
{
    std::ifstream log(logPath, std::ios::binary);
    std::string line;
    long reads = 0;
    while (std::getline(log, line))
        reads += line.rfind("DIO_ReadAll", 0) == 0;
    return reads;
}

// Runs the message loop, as the program's does, for about this long; returns
// the seconds it really ran.
double RunLoopFor(HWND window, double seconds)
{
    const double start = Now();
    MSG message;
    // Waits only when the queue is empty. The 10 ms limit brings the loop back to the clock even
    // when no message comes. The loop can overshoot, so rates are divided by the time returned,
    // not the time asked for.
    while (Now() - start < seconds) {
        if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            winapp::Dispatch(window, message);
        else
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return Now() - start;
}

std::string Folder()
{
    char path[MAX_PATH];
    GetTempPathA(MAX_PATH, path);
    return std::string(path) + "ostrel-bench-" + std::to_string(GetCurrentProcessId());
}

Figures Run(const Case &benchCase, double seconds, const std::string &folder)
{
    const std::string control = folder + "\\control", log = folder + "\\calls.log";
    {
        // The inner scope closes the file, which flushes the settings to it before the form
        // exists.
        std::ofstream file(control, std::ios::binary | std::ios::trunc);
        file << "log=" << log << "\n" << benchCase.Settings << "\n";
    }
    DeleteFileA(log.c_str());

    TMainForm form;
    form.Show(SW_SHOWNOACTIVATE);
    SendMessageW(form.LinkButton, BM_CLICK, 0, 0);
    SendMessageW(form.DetectButton, BM_CLICK, 0, 0);
    if (form.StatusText() != L"Detected.") {
        std::fprintf(stderr, "no device: %s\n", winapp::Narrow(form.StatusText()).c_str());
        std::exit(1);
    }
    RunLoopFor(form.Handle, 0.2); // settle
    const long readsBefore = DeviceReads(log);
    const auto updatesBefore = form.ReadEditPacing().Updates();
    SendMessageW(form.ReadCheck, BM_CLICK, 0, 0);
    // CPU time is sampled after the click that starts polling and before the one that stops it, so
    // neither click nor the reading of the log is charged to the ticks.
    const double cpuBefore = CpuSeconds();
    const double elapsed = RunLoopFor(form.Handle, seconds);
    const double cpu = CpuSeconds() - cpuBefore;
    SendMessageW(form.ReadCheck, BM_CLICK, 0, 0);
    const long reads = DeviceReads(log) - readsBefore;
    const auto updates = form.ReadEditPacing().Updates() - updatesBefore;
    SendMessageW(form.UnlinkButton, BM_CLICK, 0, 0);

    // A tick is taken to be one device read. With 3000 reads in 3 s and 0.06 s of CPU this gives
    // 1000 reads/s, 20 us per tick and 2 %, where 100 % is one processor fully busy. Without reads
    // the time per tick is 0 instead of a division by zero.
    return {double(reads) / elapsed, double(updates) / elapsed, reads ? cpu / double(reads) * 1e6 : 0,
            cpu / elapsed * 100};
}

// The list must not be empty. An even count takes the upper of the two middle values: 4 values
// give index 2.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 3;
    int runs = 3;
    unsigned sources = winapp::TTimer::AnySource;
    // Options are taken in pairs: an unknown one is skipped with its value, and a last one without
    // a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--runs"))
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--timer"))
            sources = !std::strcmp(argv[i + 1], "multimedia")    ? winapp::TTimer::Multimedia
                      : !std::strcmp(argv[i + 1], "waitable-hr") ? winapp::TTimer::HighResolutionWaitable
                                                                 : winapp::TTimer::Waitable;
    }
    platform::RemoveWorkingDirectoryFromLibrarySearch();
    winapp::InitPlatform();
    winapp::TTimer::AllowSources(sources);

    const std::string folder = Folder();
    CreateDirectoryA(folder.c_str(), nullptr);
    SetEnvironmentVariableA("KAVROSIM_CONTROL", (folder + "\\control").c_str());

    std::printf("%-22s %12s %16s %14s %8s\n", "case", "reads/s", "ReadEdit upd/s", "CPU per tick", "CPU %");
    for (const Case &benchCase : Cases) {
        std::vector<double> reads, updates, cpuPerTick, cpuPercent;
        for (int run = 0; run < runs; ++run) {
            const Figures figures = Run(benchCase, seconds, folder);
            reads.push_back(figures.ReadsPerSecond);
            updates.push_back(figures.UpdatesPerSecond);
            cpuPerTick.push_back(figures.CpuMicrosecondsPerTick);
            cpuPercent.push_back(figures.CpuPercent);
        }
        // Each column has its own median, so the figures in one row may come from different runs.
        std::printf("%-22s %12.0f %16.0f %11.0f us %8.1f   (min %.0f, max %.0f reads/s)\n", benchCase.Name,
                    Median(reads), Median(updates), Median(cpuPerTick), Median(cpuPercent),
                    *std::min_element(reads.begin(), reads.end()), *std::max_element(reads.begin(), reads.end()));
        std::fflush(stdout);
    }
    // A directory can be removed only when it is empty, so the files go first.
    DeleteFileA((folder + "\\control").c_str());
    DeleteFileA((folder + "\\calls.log").c_str());
    RemoveDirectoryA(folder.c_str());
    return 0;
}
