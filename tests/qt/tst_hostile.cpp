// Broken and hostile device libraries: each is reported in its sentence, nothing
// crashes, nothing stays loaded, and the program works afterwards. Also where
// the library is searched for, and many Link/Unlink cycles leaking nothing.
#include "Application.h"
#include "FormFixture.h"
#include "LibraryFolder.h"
#include "MessageBoxCatcher.h"
#include "ProcessProbe.h"
#include "Simulator.h"
#include "StatusBar.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <dlfcn.h>

using namespace Qt::StringLiterals;
using namespace testing;

namespace {

// A copy of a real (fixture) shared object with some bytes of its ELF header
// changed, or cut short.
QString CraftedElf(const QTemporaryDir &folder, const QString &name, qsizetype offset, const QByteArray &bytes,
                   qsizetype keep = -1)
{
    QFile original(FixtureFile(u"Missing_write.so"_s));
    if (!original.open(QIODevice::ReadOnly))
        return {};
    QByteArray image = original.readAll();
    if (keep >= 0)
        image.truncate(keep);
    image.replace(offset, bytes.size(), bytes);
    const QString path = folder.filePath(name);
    QFile crafted(path);
    if (!crafted.open(QIODevice::WriteOnly) || crafted.write(image) != image.size())
        return {};
    return path;
}

// Runs this executable again to do one Link in a process of its own, started in
// `workingFolder` with `libraryPath` as LD_LIBRARY_PATH (unset when null) and
// the `extra` environment, and returns the sentence that Link showed.
QString LinkInChildProcess(const QString &workingFolder, const QString &libraryPath,
                           const QList<std::pair<QString, QString>> &extra = {})
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(u"LD_LIBRARY_PATH"_s);
    if (!libraryPath.isNull())
        environment.insert(u"LD_LIBRARY_PATH"_s, libraryPath);
    for (const auto &[name, value] : extra)
        environment.insert(name, value);
    environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    child.setProcessEnvironment(environment);
    child.setWorkingDirectory(workingFolder);
    child.start(QCoreApplication::applicationFilePath(), {u"--link-once"_s});
    if (!child.waitForFinished(60000))
        return u"(no answer)"_s;
    return QString::fromUtf8(child.readAllStandardOutput()).trimmed();
}

} // namespace

class HostileLibraryTest : public QObject {
    Q_OBJECT

    FormFixture Fixture;
    std::unique_ptr<SimulatorControl> Simulator;
    QTemporaryDir Crafted;

    // After any hostile library, the real one links, detects and reads.
    void VerifyWorksAfterwards() { Fixture.VerifyReadsFromSimulator(*Simulator); }

private slots:
    void initTestCase() { Simulator = std::make_unique<SimulatorControl>(); }
    void init()
    {
        Simulator->Configure();
        Fixture.Open();
    }
    void cleanup() { Fixture.Close(); }
    void cleanupTestCase() { RemoveLibrary(); }

    void aLibraryThatCannotBeLinkedIsReportedAndReleased_data()
    {
        QTest::addColumn<QString>("file"); // what stands as KavroUSB.dll; empty: nothing
        QTest::addColumn<QString>("status");
        QTest::newRow("missing file") << "" << "Error 2 loading library.";
        QTest::newRow("empty file") << "empty" << "Error 8 loading library.";
        QTest::newRow("directory") << "directory" << "Error 21 loading library.";
        QTest::newRow("text file") << FixtureFile(u"NotALibrary.txt"_s) << "Error 8 loading library.";
        QTest::newRow("ELF of the 32-bit class") << CraftedElf(Crafted, u"class32"_s, 4, "\x01")
                                                 << "Error 8 loading library.";
        QTest::newRow("ELF for another machine (AArch64)")
            << CraftedElf(Crafted, u"aarch64"_s, 18, QByteArray("\xb7\x00", 2)) << "Error 8 loading library.";
        QTest::newRow("ELF of the other byte order") << CraftedElf(Crafted, u"bigendian"_s, 5, "\x02")
                                                     << "Error 8 loading library.";
        QTest::newRow("ELF cut short") << CraftedElf(Crafted, u"truncated"_s, 0, {}, 200) << "Error 8 loading library.";
        QTest::newRow("no ResolveDeviceIndex") << FixtureFile(u"Missing_resolve.so"_s)
                                               << "Failed to get proc addresses.";
        QTest::newRow("no DIO_ReadAll") << FixtureFile(u"Missing_read.so"_s) << "Failed to get proc addresses.";
        QTest::newRow("no DIO_WriteAll") << FixtureFile(u"Missing_write.so"_s) << "Failed to get proc addresses.";
        QTest::newRow("no DIO_WriteAll of its own, one in a library it depends on")
            << FixtureFile(u"Borrowing_write.so"_s) << "Failed to get proc addresses.";
    }
    void aLibraryThatCannotBeLinkedIsReportedAndReleased()
    {
        QFETCH(QString, file);
        QFETCH(QString, status);
        if (file.isEmpty()) {
            RemoveLibrary();
        } else if (file == u"directory") {
            InstallDirectoryAsLibrary();
        } else if (file == u"empty") {
            RemoveLibrary();
            QFile empty(InstalledLibraryPath());
            QVERIFY(empty.open(QIODevice::WriteOnly));
        } else {
            InstallLibrary(file);
        }
        Fixture.Link();
        QCOMPARE(Fixture.Status(), status);
        QVERIFY(LinkIsEmpty());
        QCOMPARE(LibraryMappings(), 0);
        Fixture.Detect();
        QCOMPARE(Fixture.Status(), u"Not linked, can't detect."_s);
        VerifyWorksAfterwards();
    }

    void everyReadGetsAFreshZeroFilledBuffer()
    {
        // The library fills the buffer on its first read only and then returns
        // success leaving it alone: what it left is what the program put there.
        InstallLibrary(FixtureFile(u"Untouched_buffer.so"_s));
        for (const bool polling : {false, true}) {
            Fixture.Link(); // loads the library afresh: its next read fills the buffer
            Fixture.Detect();
            Fixture.Read();
            QCOMPARE(Fixture.Form().ReadEdit->text(), u"1234 5678"_s);
            if (polling) {
                Fixture.Click(Fixture.Form().ReadCheck);
                QTRY_COMPARE(Fixture.Form().ReadEdit->text(), u"0000 0000"_s);
                Fixture.Click(Fixture.Form().ReadCheck);
            } else {
                Fixture.Read();
                QCOMPARE(Fixture.Status(), u"Read OK."_s);
                QCOMPARE(Fixture.Form().ReadEdit->text(), u"0000 0000"_s);
            }
        }
        QCOMPARE(Fixture.Status(), u"Read OK."_s);
    }

    void noDeviceIsReportedWithWhateverCodeTheLibraryLeft_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("0") << "0";
        QTest::newRow("2147483647") << "2147483647";
        QTest::newRow("2147483648") << "2147483648";
        QTest::newRow("4294967295") << "4294967295";
    }
    void noDeviceIsReportedWithWhateverCodeTheLibraryLeft()
    {
        QFETCH(QString, code);
        InstallLibrary(SimulatorFile());
        Simulator->Configure({{"device", "none"}, {"detect_error", code}});
        Fixture.Link();
        Fixture.Detect();
        QCOMPARE(Fixture.Status(), u"Error "_s + code + u" detecting."_s);
        QCOMPARE(Fixture.Form().DetectLabel->text(), QString());
        VerifyWorksAfterwards();
    }

    void everyBoundaryStatusOfThePortCallsIsShownUnsigned_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("status");
        for (const char *status : {"1", "2147483647", "2147483648", "4294967295"}) {
            QTest::addRow("read %s", status) << "Read" << status;
            QTest::addRow("write %s", status) << "Write" << status;
            QTest::addRow("polling %s", status) << "Poll" << status;
        }
    }
    void everyBoundaryStatusOfThePortCallsIsShownUnsigned()
    {
        QFETCH(QString, command);
        QFETCH(QString, status);
        InstallLibrary(SimulatorFile());
        Simulator->Configure({{"read_error", status}, {"write_error", status}});
        Fixture.Link();
        Fixture.Detect();
        if (command == u"Read") {
            Fixture.Read();
            QCOMPARE(Fixture.Status(), u"Error "_s + status + u" reading."_s);
        } else if (command == u"Write") {
            Fixture.Write(u"1"_s);
            QCOMPARE(Fixture.Status(), u"Error "_s + status + u" writing."_s);
        } else {
            Fixture.Click(Fixture.Form().ReadCheck);
            QTRY_VERIFY(!Fixture.Form().ReadCheck->isChecked());
            QCOMPARE(Fixture.Status(), u"Error "_s + status + u" reading."_s);
        }
        QCOMPARE(Fixture.Form().ReadEdit->text(), QString());
        VerifyWorksAfterwards();
    }

    // The device library is loaded for the link alone: its exports are reached
    // through its handle and lend themselves to no other lookup in the process,
    // where they could stand in for a symbol of the same name.
    void theLinkedLibrarysExportsStayPrivateToTheLink()
    {
        InstallLibrary(SimulatorFile());
        Fixture.Link();
        QCOMPARE(Fixture.Status(), u"Linked."_s);
        QVERIFY(LibHandle);
        for (const char *name : {KAVRO_RESOLVE_EXPORT, KAVRO_READ_ALL_EXPORT, KAVRO_WRITE_ALL_EXPORT}) {
            QVERIFY2(::dlsym(LibHandle, name), name);
            QVERIFY2(!::dlsym(RTLD_DEFAULT, name), qPrintable(u"%1 is visible to the whole process"_s.arg(name)));
        }
    }

    void theLibraryIsSearchedBesideTheProgramThenOnTheSystemsPath_data()
    {
        QTest::addColumn<QString>("beside"); // what stands beside the program: "", "simulator", "text", "aarch64"
        QTest::addColumn<QString>("inWorkingFolder");
        QTest::addColumn<QString>("onLibraryPath");
        QTest::addColumn<QString>("libraryPath"); // LD_LIBRARY_PATH: "-" unset, "." or "folder"
        QTest::addColumn<QString>("status");
        QTest::newRow("beside the program") << "simulator" << "" << "" << "-" << "Linked.";
        QTest::newRow("only in the working folder") << "" << "simulator" << "" << "-" << "Error 2 loading library.";
        QTest::newRow("in the working folder, LD_LIBRARY_PATH empty")
            << "" << "simulator" << "" << "" << "Error 2 loading library.";
        QTest::newRow("in the working folder when LD_LIBRARY_PATH names it")
            << "" << "simulator" << "" << "." << "Linked.";
        QTest::newRow("in a folder on LD_LIBRARY_PATH") << "" << "" << "simulator" << "folder" << "Linked.";
        QTest::newRow("beside the program comes first")
            << "simulator" << "" << "text" << "folder" << "Linked.";
        QTest::newRow("a broken file beside the program is the one reported")
            << "text" << "" << "simulator" << "folder" << "Error 8 loading library.";
        // Found only through the search: the loader's message names no reason
        // of the system's, and the file is no library.
        QTest::newRow("a file that is no library on LD_LIBRARY_PATH")
            << "" << "" << "text" << "folder" << "Error 8 loading library.";
        // The loader passes over a library for another machine in a search path
        // without a word: to it, nothing was found.
        QTest::newRow("a library for another machine on LD_LIBRARY_PATH is not found")
            << "" << "" << "aarch64" << "folder" << "Error 2 loading library.";
    }
    void theLibraryIsSearchedBesideTheProgramThenOnTheSystemsPath()
    {
        QFETCH(QString, beside);
        QFETCH(QString, inWorkingFolder);
        QFETCH(QString, onLibraryPath);
        QFETCH(QString, libraryPath);
        QFETCH(QString, status);

        auto source = [this](const QString &what) {
            if (what == u"aarch64")
                return CraftedElf(Crafted, u"aarch64"_s, 18, QByteArray("\xb7\x00", 2));
            return what == u"simulator" ? SimulatorFile() : FixtureFile(u"NotALibrary.txt"_s);
        };
        QTemporaryDir working, onPath;
        if (beside.isEmpty())
            RemoveLibrary();
        else
            InstallLibrary(source(beside));
        if (!inWorkingFolder.isEmpty())
            InstallLibrary(source(inWorkingFolder), working.path());
        if (!onLibraryPath.isEmpty())
            InstallLibrary(source(onLibraryPath), onPath.path());
        if (QTest::currentTestFailed())
            return; // a library could not be put in place
        const QString path = libraryPath == u"-" ? QString() : libraryPath == u"folder" ? onPath.path() : libraryPath;

        QCOMPARE(LinkInChildProcess(working.path(), path), status);
    }

    void withoutTheProgramsFolderOnlyTheSystemIsSearched()
    {
        // A process whose /proc/self/exe cannot be read: the folder of the
        // program is unknown, and the root folder must not stand in for it.
        RemoveLibrary();
        QTemporaryDir working;
        const QString log = working.filePath(u"stat.log"_s);
        const QString sanitizer = qEnvironmentVariable("ASAN_OPTIONS");
        const QString status = LinkInChildProcess(
            working.path(), {},
            {{u"LD_PRELOAD"_s, FixtureFile(u"No_executable_path.so"_s)},
             {u"OSTREL_STAT_LOG"_s, log},
             // The sanitizers' runtime wants to come first; the preloaded file does no harm to it.
             {u"ASAN_OPTIONS"_s, sanitizer + (sanitizer.isEmpty() ? u""_s : u":"_s) + u"verify_asan_link_order=0"_s}});
        QCOMPARE(status, u"Error 2 loading library."_s);
        QFile asked(log);
        const QStringList paths =
            asked.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(asked.readAll()).split(u'\n') : QStringList();
        QVERIFY2(!paths.contains(u"/KavroUSB.dll"_s), "the root folder was tried as the program's folder");
    }

    void manyLinkUnlinkCyclesLeaveNothingBehind()
    {
        InstallLibrary(SimulatorFile());
        Simulator->Configure({{"inputs", "counter"}});
        Fixture.Link();
        Fixture.Unlink();
        const int descriptors = OpenDescriptors();
        for (int cycle = 0; cycle < 300; ++cycle) {
            Fixture.Link();
            Fixture.Detect();
            Fixture.Read();
            Fixture.Unlink();
        }
        QCOMPARE(Fixture.Form().ReadEdit->text(), u"0001 0000"_s); // every Link loaded it afresh
        QCOMPARE(LibraryMappings(), 0);
        QVERIFY2(OpenDescriptors() <= descriptors,
                 qPrintable(u"%1 descriptors open, %2 before"_s.arg(OpenDescriptors()).arg(descriptors)));
    }
};

int main(int argc, char *argv[])
{
    app::TApplication application(argc, argv);
    application.SetTitle(u"OstrelTest"_s);
    if (argc == 2 && QByteArray(argv[1]) == "--link-once") {
        TMainForm form;
        form.LinkButton->click();
        std::fputs(qPrintable(form.MainStatus->PanelText() + u'\n'), stdout);
        form.UnlinkButton->click();
        return 0;
    }
    testing::UnexpectedBoxGuard guard;
    HostileLibraryTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_hostile.moc"
