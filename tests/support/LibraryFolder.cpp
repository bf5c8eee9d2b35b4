#include "LibraryFolder.h"

#include "KavroUSB.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>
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
    // A directory may stand here too, which QFile::remove can't delete.
    QDir directory(path);
    if (directory.exists())
        directory.removeRecursively();
    else
        QFile::remove(path);
}

void InstallLibrary(const QString &source)
{
    const QString staging = InstalledLibraryPath() + QStringLiteral(".staging");
    // QFile::copy never overwrites, so a leftover staging file would make it fail.
    QFile::remove(staging);
    QVERIFY2(QFile::copy(source, staging), qPrintable(QStringLiteral("cannot copy ") + source));
    // QFile::rename won't replace an existing file; removing only after the copy succeeded keeps
    // the old library otherwise.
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

int LoadedLibraryCopies()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return -1;
    // A loaded library is several mappings (code, data, ...) of one file; count
    // the files, by device and inode, so a second copy loaded would count twice.
    const QByteArray name = QByteArray("/") + device::LibraryFile;
    QSet<QByteArray> files;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        if (!line.contains(name)) // also "(deleted)" after the file was replaced
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 5)
            files.insert(fields[3] + ' ' + fields[4]);
    }
    return int(files.size());
}

} // namespace testing
