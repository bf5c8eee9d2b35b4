#include "LibraryFolder.h"

#include "KavroUSB.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>

namespace testing {

QString LibraryFolder()
{
    return QCoreApplication::applicationDirPath();
}

QString InstalledLibraryPath()
{
    return LibraryFolder() + u'/' + QString::fromLatin1(device::LibraryFile);
}

void RemoveLibrary()
{
    const QString path = InstalledLibraryPath();
    QDir directory(path);
    if (directory.exists())
        directory.removeRecursively();
    else
        QFile::remove(path);
}

void InstallLibrary(const QString &source)
{
    const QString staging = InstalledLibraryPath() + QStringLiteral(".staging");
    QFile::remove(staging);
    QVERIFY2(QFile::copy(source, staging), qPrintable(QStringLiteral("cannot copy ") + source));
    RemoveLibrary();
    QVERIFY(QFile::rename(staging, InstalledLibraryPath()));
}

void InstallDirectoryAsLibrary()
{
    RemoveLibrary();
    QVERIFY(QDir().mkpath(InstalledLibraryPath()));
}

QString SimulatorFile()
{
    return QStringLiteral(OSTREL_SIMULATOR_FILE);
}

QString FixtureFile(const QString &name)
{
    return QStringLiteral(OSTREL_FIXTURE_DIR) + u'/' + name;
}

} // namespace testing
