// Continuous-read benchmark: the real window, offscreen, polling the simulated
// device. Prints reads per second (counted by the device), CPU time per tick and
// peak resident memory for a steady value, a value that changes every tick, and
// a slow device. Then, in a virtual X server with a D-Bus session and its
// accessibility bus of their own, a changing value without and with a client
// that listens for text changes as a screen reader does, with the text-changed
// events per second that client received. Prints figures only; it never fails
// on a time.
//
//   bench_polling [--seconds S] [--runs N]
#include "Application.h"
#include "MainUnit.h"

#include <QLineEdit>
#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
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
    bool Listener = false; // a screen-reader-like client listens for text changes
};

const Case OffscreenCases[] = {
    {"steady value", "inputs=00FF 1234"},
    {"changes every tick", "inputs=counter"},
    {"2 ms device latency", "inputs=00FF 1234\nlatency_us=2000"},
};

// Run by a second instance of the benchmark in an X server and D-Bus session of
// its own, with Qt's AT-SPI bridge on, as on a user's desktop.
const Case DesktopCases[] = {
    {"counter, no accessibility client", "inputs=counter"},
    {"counter, with an accessibility client listening", "inputs=counter", true},
};

struct Figures {
    double ReadsPerSecond;
    double PaintsPerSecond;
    double CpuMicrosecondsPerTick;
    double CpuPercent;
    double EventsPerSecond; // negative: nobody listened
};

// The listening client, bench/text_listener.py, in a process of its own.
class TextListener {
public:
    bool Start()
    {
        Process.setProgram(QStringLiteral("/usr/bin/python3"));
        Process.setArguments({QStringLiteral(OSTREL_BENCH_DIR "/text_listener.py")});
        Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        Process.start();
        return ReplyLine() == "ready";
    }

    // The text-changed events it has received so far; -1 when it does not answer.
    long long Received()
    {
        Process.write("count\n");
        bool ok = false;
        const long long count = ReplyLine().toLongLong(&ok);
        return ok ? count : -1;
    }

    ~TextListener()
    {
        Process.closeWriteChannel();
        if (!Process.waitForFinished(3000))
            Process.kill();
        Process.waitForFinished(1000);
    }

private:
    // The window's event loop keeps running while the client answers, so the
    // client may ask the window about an event's source without a deadlock.
    QByteArray ReplyLine()
    {
        QEventLoop loop;
        QTimer giveUp;
        giveUp.setSingleShot(true);
        QObject::connect(&giveUp, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(&Process, &QProcess::readyRead, &loop, [&] {
            if (Process.canReadLine())
                loop.quit();
        });
        QObject::connect(&Process, &QProcess::finished, &loop, &QEventLoop::quit);
        giveUp.start(10000);
        if (!Process.canReadLine())
            loop.exec();
        return Process.canReadLine() ? Process.readLine().trimmed() : QByteArray();
    }

    QProcess Process;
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

Figures Measure(TMainForm &form, const QTemporaryDir &folder, const Case &benchCase, double seconds,
                TextListener *listener)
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
    const long long eventsBefore = listener ? listener->Received() : 0;

    PaintCounter paints;
    form.ReadEdit->installEventFilter(&paints);
    const double cpuBefore = CpuSeconds();
    form.ReadCheck->setChecked(true);
    const double elapsed = RunLoopFor(seconds);
    form.ReadCheck->setChecked(false);
    const double cpu = CpuSeconds() - cpuBefore;

    const double reads = double(DeviceReads(logPath));
    double events = -1;
    if (listener) {
        RunLoopFor(0.3); // the events already sent reach the client
        const long long eventsAfter = listener->Received();
        if (eventsBefore >= 0 && eventsAfter >= 0)
            events = double(eventsAfter - eventsBefore) / elapsed;
    }
    return {reads / elapsed,
            paints.Paints / elapsed,
            reads > 0 ? cpu / reads * 1e6 : 0.0,
            cpu / elapsed * 100.0,
            events};
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Where the table goes: standard output, or for the desktop cases a file that
// the first instance prints (the accessibility bus's services write to the
// standard output of the session too).
std::FILE *Table = stdout;

void PrintHeader()
{
    std::fprintf(Table, "%-48s %8s %9s %12s %11s %13s %13s\n", "case", "reads/s", "paints/s", "CPU us/tick", "CPU % core",
                "peak RSS MiB", "text events/s");
}

void RunCases(TMainForm &form, const QTemporaryDir &folder, const Case *begin, const Case *end, double seconds,
              int runs)
{
    for (const Case *benchCase = begin; benchCase != end; ++benchCase) {
        std::unique_ptr<TextListener> listener;
        if (benchCase->Listener) {
            // The window's accessibility bridge connects to the bus and learns of
            // the client's registration in its own time: change the text until
            // the client hears of it. A registration that comes while the bridge
            // connects can go unnoticed; a client registering anew is noticed.
            bool heard = false;
            for (int attempt = 0; attempt < 3 && !heard; ++attempt) {
                listener = std::make_unique<TextListener>();
                if (!listener->Start())
                    break;
                for (int probe = 0; probe < 50 && !heard; ++probe) {
                    form.ReadEdit->setText(QStringLiteral("probe %1").arg(probe));
                    RunLoopFor(0.1);
                    heard = listener->Received() > 0;
                }
            }
            if (!heard) {
                std::fprintf(Table, "%-48s (no accessibility client hears the window)\n", benchCase->Name);
                continue;
            }
        }
        std::vector<double> rates, paints, perTick, percent, events;
        for (int run = 0; run < runs; ++run) {
            const Figures figures = Measure(form, folder, *benchCase, seconds, listener.get());
            rates.push_back(figures.ReadsPerSecond);
            paints.push_back(figures.PaintsPerSecond);
            perTick.push_back(figures.CpuMicrosecondsPerTick);
            percent.push_back(figures.CpuPercent);
            events.push_back(figures.EventsPerSecond);
        }
        char eventColumn[32] = "-";
        if (benchCase->Listener)
            std::snprintf(eventColumn, sizeof eventColumn, "%.1f", Median(events));
        std::fprintf(Table, "%-48s %8.1f %9.1f %12.1f %11.1f %13.1f %13s\n", benchCase->Name, Median(rates), Median(paints),
                    Median(perTick), Median(percent), PeakResidentMiB(), eventColumn);
        std::fflush(Table);
    }
}

// Runs this benchmark again, for the desktop cases, in a virtual X server and a
// D-Bus session of its own (the accessibility bus is started in it on demand).
void RunDesktopCases(double seconds, int runs)
{
    QTemporaryDir folder;
    const QString table = folder.filePath(QStringLiteral("table"));
    QProcess desktop;
    desktop.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    environment.remove(QStringLiteral("KAVROSIM_CONTROL"));
    desktop.setProcessEnvironment(environment);
    desktop.start(QStringLiteral(OSTREL_XVFB_SESSION),
                  {QStringLiteral("dbus-run-session"), QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                   QStringLiteral("--desktop"), table, QStringLiteral("--seconds"), QString::number(seconds),
                   QStringLiteral("--runs"), QString::number(runs)});
    desktop.waitForFinished(-1);
    QFile output(table);
    if (desktop.exitCode() == 0 && output.open(QIODevice::ReadOnly)) {
        std::fputs(output.readAll().constData(), stdout);
        return;
    }
    std::printf("(the desktop cases could not run: an X server, dbus-run-session and python3-pyatspi are needed)\n%s",
                desktop.readAll().constData());
}

} // namespace

int main(int argc, char *argv[])
{
    double seconds = 3.0;
    int runs = 3;
    bool desktop = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray option = argv[i];
        if (option == "--desktop" && i + 1 < argc) {
            desktop = true;
            Table = std::fopen(argv[++i], "w");
            if (!Table)
                return 1;
        }
        else if (option == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (option == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
    }
    if (!desktop)
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QTemporaryDir folder;
    qputenv("KAVROSIM_CONTROL", folder.filePath(QStringLiteral("control")).toLocal8Bit());
    app::TApplication application(argc, argv);
    application.SetTitle(QStringLiteral("OstrelTest"));
    TMainForm form;
    form.show();

    if (!desktop) {
        std::printf("Continuous read, %d run(s) of %.1f s per case, median shown\n", runs, seconds);
        std::printf("Offscreen, display %.0f Hz:\n", form.screen()->refreshRate());
        PrintHeader();
        RunCases(form, folder, std::begin(OffscreenCases), std::end(OffscreenCases), seconds, runs);
        std::fflush(stdout);
        form.UnlinkButton->click();
        RunDesktopCases(seconds, runs);
    } else {
        std::fprintf(Table, "Virtual X server, AT-SPI bridge on, display %.0f Hz:\n", form.screen()->refreshRate());
        PrintHeader();
        RunCases(form, folder, std::begin(DesktopCases), std::end(DesktopCases), seconds, runs);
        form.UnlinkButton->click();
        std::fclose(Table);
    }
    return 0;
}
