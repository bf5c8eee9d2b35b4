// Soak run: many Link/Unlink cycles, then polling at full rate for a while, with
// resident memory, open descriptors and mappings of the device library printed
// at the start and the end of each. Prints figures; never fails on them.
//
//   soak [--cycles N] [--seconds S]      (defaults 10000 cycles, 60 s)
#include "Application.h"
#include "MainUnit.h"
#include "ProcessProbe.h"

#include <QCheckBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QFile>
#include <QTimer>
#include <cstdio>

namespace {

void PrintProbe(const char *when)
{
    std::printf("  %-6s resident %8ld KiB   descriptors %4d   library mappings %d\n", when, testing::ResidentKiB(),
                testing::OpenDescriptors(), testing::LibraryMappings());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    long cycles = 10000;
    double seconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray option = argv[i];
        if (option == "--cycles")
            cycles = std::atol(argv[i + 1]);
        else if (option == "--seconds")
            seconds = std::atof(argv[i + 1]);
    }

    QTemporaryDir folder;
    const QString control = folder.filePath(QStringLiteral("control"));
    qputenv("KAVROSIM_CONTROL", control.toLocal8Bit());
    QFile file(control);
    file.open(QIODevice::WriteOnly);
    file.write("inputs=counter\n");
    file.close();

    app::TApplication application(argc, argv);
    application.SetTitle(QStringLiteral("OstrelTest"));
    TMainForm form;
    form.show();
    QCoreApplication::processEvents();

    std::printf("Link/Unlink, %ld cycles\n", cycles);
    PrintProbe("start");
    for (long cycle = 0; cycle < cycles; ++cycle) {
        form.LinkButton->click();
        form.UnlinkButton->click();
        if (cycle % 100 == 0)
            QCoreApplication::processEvents();
    }
    PrintProbe("end");

    std::printf("Polling at full rate, %.0f s\n", seconds);
    form.LinkButton->click();
    form.DetectButton->click();
    PrintProbe("start");
    form.ReadCheck->setChecked(true);
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    const bool stillPolling = form.ReadCheck->isChecked();
    form.ReadCheck->setChecked(false);
    PrintProbe("end");
    // The device counts its reads: word 1 holds the high half, word 0 the low.
    const QStringList words = form.ReadEdit->text().split(u' ');
    const unsigned long reads = words.size() == 2 ? (words[1].toULong(nullptr, 16) << 16) | words[0].toULong(nullptr, 16) : 0;
    std::printf("  %lu reads (%.1f per second), %s\n", reads, reads / seconds,
                stillPolling ? "polling until stopped" : "polling stopped early");
    form.UnlinkButton->click();
    return 0;
}
