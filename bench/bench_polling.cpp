// Continuous-read benchmark: the real window, offscreen, polling the simulated
// device. Prints reads per second (counted by the device), CPU time per tick and
// peak resident memory for a steady value, a value that changes every tick, and
// a slow device. Prints figures only; it never fails on a time.
//
//   bench_polling [--seconds S] [--runs N]
#include "Application.h"
#include "MainUnit.h"

#include <QLineEdit>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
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
    double PaintsPerSecond;
    double CpuMicrosecondsPerTick;
    double CpuPercent;
};

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double PeakResidentMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

qsizetype DeviceReads(const QString &logPath)
{
    QFile log(logPath);
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    return log.readAll().count("DIO_ReadAll");
}

// Runs the event loop for about this long; returns the seconds it really ran.
double RunLoopFor(double seconds)
{
    QElapsedTimer clock;
    clock.start();
    // A loop of its own: quitting the application's loop would close the window.
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    return double(clock.nsecsElapsed()) / 1e9;
}

// Counts how often the read value is painted.
class PaintCounter : public QObject {
public:
    int Paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++Paints;
        return false;
    }
};

Figures Measure(TMainForm &form, const QTemporaryDir &folder, const Case &benchCase, double seconds)
{
    const QString logPath = folder.filePath(QStringLiteral("calls.log"));
    QFile::remove(logPath);
    QFile control(folder.filePath(QStringLiteral("control")));
    control.open(QIODevice::WriteOnly | QIODevice::Truncate);
    control.write("log=" + logPath.toLocal8Bit() + '\n' + benchCase.Settings + '\n');
    control.close();

    form.LinkButton->click(); // a fresh library: counters from zero
    form.DetectButton->click();
    RunLoopFor(0.2); // let the window settle before measuring
    QFile::resize(logPath, 0);

    PaintCounter paints;
    form.ReadEdit->installEventFilter(&paints);
    const double cpuBefore = CpuSeconds();
    form.ReadCheck->setChecked(true);
    const double elapsed = RunLoopFor(seconds);
    form.ReadCheck->setChecked(false);
    const double cpu = CpuSeconds() - cpuBefore;

    const double reads = double(DeviceReads(logPath));
    return {reads / elapsed, paints.Paints / elapsed, reads > 0 ? cpu / reads * 1e6 : 0.0, cpu / elapsed * 100.0};
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    double seconds = 3.0;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray option = argv[i];
        if (option == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
    }

    QTemporaryDir folder;
    qputenv("KAVROSIM_CONTROL", folder.filePath(QStringLiteral("control")).toLocal8Bit());
    app::TApplication application(argc, argv);
    application.SetTitle(QStringLiteral("OstrelTest"));
    TMainForm form;
    form.show();

    std::printf("Continuous read, %d run(s) of %.1f s per case, median shown\n", runs, seconds);
    std::printf("%-22s %10s %10s %12s %11s %13s\n", "case", "reads/s", "paints/s", "CPU us/tick", "CPU % core",
                "peak RSS MiB");
    for (const Case &benchCase : Cases) {
        std::vector<double> rates, paints, perTick, percent;
        for (int run = 0; run < runs; ++run) {
            const Figures figures = Measure(form, folder, benchCase, seconds);
            rates.push_back(figures.ReadsPerSecond);
            paints.push_back(figures.PaintsPerSecond);
            perTick.push_back(figures.CpuMicrosecondsPerTick);
            percent.push_back(figures.CpuPercent);
        }
        std::printf("%-22s %10.1f %10.1f %12.1f %11.1f %13.1f\n", benchCase.Name, Median(rates), Median(paints),
                    Median(perTick), Median(percent), PeakResidentMiB());
        std::fflush(stdout);
    }
    form.UnlinkButton->click();
    return 0;
}
