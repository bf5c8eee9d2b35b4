/*
 * Translates between Qt strings and the shared support code's file names, and runs the steps that
 * change the library's place through Checked.
 */
#include "LibraryFolder.h"

#include "Checked.h"
#include "LibraryPlace.h"

#include <QFile>

namespace testing {

QString InstalledLibraryPath()
{
    return QFile::decodeName(testsupport::InstalledLibraryPath().c_str());
}

void RemoveLibrary()
{
    Checked([&] { testsupport::RemoveLibrary(); });
}

void InstallLibrary(const QString &source, const QString &folder)
{
    // The name conversions run inside the step as well, so a standard exception from them also
    // becomes a test failure. An empty folder, the default, selects the usual place.
    Checked([&] {
        const std::filesystem::path file = QFile::encodeName(source).toStdString();
        if (folder.isEmpty())
            testsupport::InstallLibrary(file);
        else
            testsupport::InstallLibrary(file, QFile::encodeName(folder).toStdString());
    });
}

void InstallDirectoryAsLibrary()
{
    Checked([&] { testsupport::InstallDirectoryAsLibrary(); });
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
