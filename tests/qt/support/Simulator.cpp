#include "Simulator.h"

#include <QFile>
#include <QTest>
#include <fcntl.h>
#include <sys/stat.h>

namespace testing {

SimulatorControl::SimulatorControl()
{
    qputenv("KAVROSIM_CONTROL", ControlPath().toLocal8Bit());
    Configure();
}

QString SimulatorControl::ControlPath() const
{
    return Folder.filePath(QStringLiteral("control"));
}

QString SimulatorControl::LogPath() const
{
    return Folder.filePath(QStringLiteral("calls.log"));
}

void SimulatorControl::Configure(Settings settings)
{
    QByteArray text = "log=" + LogPath().toLocal8Bit() + '\n';
    for (const auto &[key, value] : settings)
        text += QByteArray(key) + '=' + value.toUtf8() + '\n';

    QFile control(ControlPath());
    QVERIFY(control.open(QIODevice::WriteOnly | QIODevice::Truncate));
    control.write(text);
    control.close();

    // The simulator re-reads the file when its size or modification time changes.
    // Two configurations of the same size can be written within one tick of the
    // file system's clock, so every generation gets a modification time of its own.
    ++Generation;
    const timespec times[2] = {{Generation, 0}, {Generation, 0}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(ControlPath()).constData(), times, 0), 0);
    ClearLog();
}

QStringList SimulatorControl::Log() const
{
    QFile log(LogPath());
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

void SimulatorControl::ClearLog()
{
    QFile log(LogPath());
    if (log.exists())
        QVERIFY(log.open(QIODevice::WriteOnly | QIODevice::Truncate));
}

} // namespace testing
