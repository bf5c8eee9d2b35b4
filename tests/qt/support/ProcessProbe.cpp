#include "ProcessProbe.h"

#include "KavroUSB.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QSet>

namespace testing {
namespace {

QList<QByteArray> LibraryMapLines()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    const QByteArray name = QByteArray("/") + device::LibraryFile;
    QList<QByteArray> lines;
    for (const QByteArray &line : maps.readAll().split('\n'))
        if (line.contains(name)) // also "(deleted)" after the file was replaced
            lines << line;
    return lines;
}

} // namespace

int LibraryMappings()
{
    return int(LibraryMapLines().size());
}

int LoadedLibraryCopies()
{
    // A loaded library is several mappings (code, data, ...) of one file; count
    // the files, by device and inode, so a second copy loaded would count twice.
    QSet<QByteArray> files;
    for (const QByteArray &line : LibraryMapLines()) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 5)
            files.insert(fields[3] + ' ' + fields[4]);
    }
    return int(files.size());
}

int OpenDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot).size());
}

long ResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

} // namespace testing
