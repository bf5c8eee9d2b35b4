// Link, Unlink and Detect through the window, against the simulated device, the
// broken fixtures and a missing library.
#include "FormFixture.h"
#include "LibraryFolder.h"
#include "MessageBoxCatcher.h"
#include "ProcessProbe.h"
#include "Simulator.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

using namespace testing;

namespace {

// What stands in the program's folder under the device library's name.
enum class Library { Simulator, Absent, TextFile, MissingResolve, MissingRead, MissingWrite };

// Brings the program's folder to the state a row asks for. Absent removes the file instead of
// merely not installing one, because init has already put the simulator there.
void Install(Library library)
{
    switch (library) {
    case Library::Simulator: return InstallLibrary(SimulatorFile());
    case Library::Absent: return RemoveLibrary();
    case Library::TextFile: return InstallLibrary(FixtureFile(QStringLiteral("NotALibrary.txt")));
    case Library::MissingResolve: return InstallLibrary(FixtureFile(QStringLiteral("Missing_resolve.so")));
    case Library::MissingRead: return InstallLibrary(FixtureFile(QStringLiteral("Missing_read.so")));
    case Library::MissingWrite: return InstallLibrary(FixtureFile(QStringLiteral("Missing_write.so")));
    }
}

} // namespace

// Tests drive the window's buttons through Fixture and compare what the user sees (status line,
// DetectLabel) with the global link state: the handle, the three entry pointers, DeviceIndex and
// the number of library copies mapped into the process.
class DeviceLinkTest : public QObject {
    Q_OBJECT

    FormFixture Fixture;
    // Null until initTestCase creates it, then shared by the tests, so settings changed in one
    // would carry over into the next if init did not call Configure.
    std::unique_ptr<SimulatorControl> Simulator;

    // Clicks the named buttons in order. An unknown name records a failure and leaves Run alone;
    // the calling test still goes on to its own comparisons.
    void Run(const QStringList &commands)
    {
        for (const QString &command : commands) {
            if (command == u"Link")
                Fixture.Link();
            else if (command == u"Unlink")
                Fixture.Unlink();
            else if (command == u"Detect")
                Fixture.Detect();
            else
                QFAIL(qPrintable(u"unknown command "_s + command));
        }
    }

private slots:
    void initTestCase() { Simulator = std::make_unique<SimulatorControl>(); }
    // Goes back to the default settings and the simulator library before the window opens, since
    // tests leave behind settings such as device "none", a text file or a directory in the
    // library's place.
    void init()
    {
        Simulator->Configure();
        Install(Library::Simulator);
        Fixture.Open();
    }
    void cleanup() { Fixture.Close(); }
    void cleanupTestCase() { RemoveLibrary(); }

    void commandsReportOneSentence_data()
    {
        // Column names and types must match the QFETCH lines of the test below. An empty
        // deviceSetting or detectError leaves that setting at its default, and status is what the
        // last command in the list reports.
        QTest::addColumn<Library>("library");
        QTest::addColumn<QString>("deviceSetting");
        QTest::addColumn<QString>("detectError");
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("linked");
        QTest::addColumn<quint32>("deviceIndex");

        // The index expected wherever no detection holds, including rows that are linked but have
        // not detected a device.
        const quint32 none = device::NoDevice;
        const QStringList link{"Link"}, detect{"Link", "Detect"};
        QTest::newRow("Link finds the library") << Library::Simulator << "" << "" << link << "Linked." << "" << true << none;
        QTest::newRow("Link with no library file")
            << Library::Absent << "" << "" << link << "Error 2 loading library." << "" << false << none;
        QTest::newRow("Link with a file that is not a library")
            << Library::TextFile << "" << "" << link << "Error 8 loading library." << "" << false << none;
        // In this row and the two after it the file loads but lacks one entry point. Link must
        // then let go of the library again, so the row expects no link and, through linked being
        // false, zero mapped copies.
        QTest::newRow("Link without ResolveDeviceIndex")
            << Library::MissingResolve << "" << "" << link << "Failed to get proc addresses." << "" << false << none;
        QTest::newRow("Link without DIO_ReadAll")
            << Library::MissingRead << "" << "" << link << "Failed to get proc addresses." << "" << false << none;
        QTest::newRow("Link without DIO_WriteAll")
            << Library::MissingWrite << "" << "" << link << "Failed to get proc addresses." << "" << false << none;
        QTest::newRow("Unlink right after start")
            << Library::Simulator << "" << "" << QStringList{"Unlink"} << "Unlinked." << "" << false << none;
        QTest::newRow("Unlink after Detect")
            << Library::Simulator << "" << "" << QStringList{"Link", "Detect", "Unlink"} << "Unlinked." << "" << false << none;
        QTest::newRow("Detect while unlinked")
            << Library::Simulator << "" << "" << QStringList{"Detect"} << "Not linked, can't detect." << "" << false << none;
        QTest::newRow("Detect after a failed Link")
            << Library::MissingWrite << "" << "" << detect << "Not linked, can't detect." << "" << false << none;
        QTest::newRow("Detect after Unlink")
            << Library::Simulator << "" << "" << QStringList{"Link", "Detect", "Unlink", "Detect"}
            << "Not linked, can't detect." << "" << false << none;
        QTest::newRow("Detect index 0") << Library::Simulator << "0" << "" << detect << "Detected." << "0" << true << 0u;
        // 2147483648 is 2^31: handled as a signed 32-bit number, it would show as -2147483648 in
        // the label.
        QTest::newRow("Detect index 2147483648 shows no sign")
            << Library::Simulator << "2147483648" << "" << detect << "Detected." << "2147483648" << true << 2147483648u;
        QTest::newRow("Detect the highest index")
            << Library::Simulator << "4294967294" << "" << detect << "Detected." << "4294967294" << true << 4294967294u;
        // A failed Detect keeps the library linked; just the index and the label stay empty.
        QTest::newRow("Detect finds no device")
            << Library::Simulator << "none" << "" << detect << "Error 19 detecting." << "" << true << none;
        // As a signed 32-bit number, 3000000000 would be reported as -1294967296.
        QTest::newRow("Detect finds no device, code above 2^31")
            << Library::Simulator << "none" << "3000000000" << detect << "Error 3000000000 detecting." << "" << true << none;
        // Code 0 must still count as a failure, so the outcome cannot be judged by the error code
        // alone.
        QTest::newRow("Detect finds no device, code 0")
            << Library::Simulator << "none" << "0" << detect << "Error 0 detecting." << "" << true << none;
        QTest::newRow("Link again after Detect starts from scratch")
            << Library::Simulator << "7" << "" << QStringList{"Link", "Detect", "Link"} << "Linked." << "" << true << none;
    }
    void commandsReportOneSentence()
    {
        QFETCH(Library, library);
        QFETCH(QString, deviceSetting);
        QFETCH(QString, detectError);
        QFETCH(QStringList, commands);
        QFETCH(QString, status);
        QFETCH(QString, label);
        QFETCH(bool, linked);
        QFETCH(quint32, deviceIndex);

        if (!deviceSetting.isEmpty() && !detectError.isEmpty())
            Simulator->Configure({{"device", deviceSetting}, {"detect_error", detectError}});
        else if (!deviceSetting.isEmpty())
            Simulator->Configure({{"device", deviceSetting}});
        // Replaces init's simulator while the window is already open, which works because the file
        // is loaded at the Link click.
        Install(library);

        Run(commands);
        QCOMPARE(Fixture.Status(), status);
        QCOMPARE(Fixture.Form().DetectLabel->text(), label);
        QCOMPARE(!LinkIsEmpty(), linked);
        // A link is all or nothing: the handle and the three entry pointers must be set together.
        if (linked)
            QVERIFY(LibHandle && ResolveProc && ReadAllProc && WriteAllProc);
        QCOMPARE(DeviceIndex, deviceIndex);
        QCOMPARE(LoadedLibraryCopies(), linked ? 1 : 0);
    }

    // The second click asks the library again instead of reusing the index already found, hence
    // two identical log entries.
    void detectAsksForTheOnlyDeviceOncePerClick()
    {
        Fixture.Link();
        Fixture.Detect();
        Fixture.Detect();
        QCOMPARE(Simulator->Log(), QStringList({"ResolveDeviceIndex 4294967293 -> 0", "ResolveDeviceIndex 4294967293 -> 0"}));
    }

    // The simulator's read counter shows whether the library was really reloaded: two reads bring
    // it to 0002, and the first read after the second Link and a new Detect must show 0001, not
    // 0003.
    void linkAgainReleasesAndLoadsTheLibraryAfresh()
    {
        Simulator->Configure({{"inputs", "counter"}});
        Fixture.Link();
        Fixture.Detect();
        Fixture.Read();
        Fixture.Read();
        QCOMPARE(Fixture.Form().ReadEdit->text(), QStringLiteral("0002 0000"));

        Fixture.Link();
        QCOMPARE(Fixture.Status(), QStringLiteral("Linked."));
        QCOMPARE(Fixture.Form().DetectLabel->text(), QString());
        QCOMPARE(LoadedLibraryCopies(), 1);
        // Linking again has dropped the index, so this Read is refused before it reaches the
        // device and does not advance the counter.
        Fixture.Read();
        QCOMPARE(Fixture.Status(), QStringLiteral("Not detected, can't read."));
        Fixture.Detect();
        Fixture.Read();
        QCOMPARE(Fixture.Form().ReadEdit->text(), QStringLiteral("0001 0000")); // a fresh library counts from one
    }

    // The old library is released even though its replacement cannot be loaded: a failed Link does
    // not fall back to the earlier binding, and zero copies stay mapped.
    void linkAfterTheFileBecameUnloadableLeavesNothingBound()
    {
        Fixture.Link();
        Fixture.Detect();
        QCOMPARE(Fixture.Status(), QStringLiteral("Detected."));

        Install(Library::TextFile);
        Fixture.Link();
        QCOMPARE(Fixture.Status(), QStringLiteral("Error 8 loading library."));
        QVERIFY(LinkIsEmpty());
        QCOMPARE(DeviceIndex, device::NoDevice);
        QCOMPARE(Fixture.Form().DetectLabel->text(), QString());
        QCOMPARE(LoadedLibraryCopies(), 0);
        Fixture.Detect();
        QCOMPARE(Fixture.Status(), QStringLiteral("Not linked, can't detect."));
    }

    void noDeviceAfterAnEarlierDetectLosesTheIndex()
    {
        Fixture.Link();
        Fixture.Detect();
        QCOMPARE(Fixture.Form().DetectLabel->text(), QStringLiteral("0"));

        // Takes effect on the library already loaded, with no new Link.
        Simulator->Configure({{"device", "none"}, {"detect_error", "5"}});
        Fixture.Detect();
        QCOMPARE(Fixture.Status(), QStringLiteral("Error 5 detecting."));
        QCOMPARE(Fixture.Form().DetectLabel->text(), QString());
        QCOMPARE(DeviceIndex, device::NoDevice);
        Fixture.Read();
        QCOMPARE(Fixture.Status(), QStringLiteral("Not detected, can't read."));
    }

    void unlinkUnmapsTheLibrary()
    {
        Fixture.Link();
        QCOMPARE(LoadedLibraryCopies(), 1);
        Fixture.Unlink();
        QCOMPARE(LoadedLibraryCopies(), 0);
        QVERIFY(LinkIsEmpty());
        // Unlinking with nothing linked is allowed and reports the same sentence.
        Fixture.Unlink();
        QCOMPARE(Fixture.Status(), QStringLiteral("Unlinked."));
    }

    void aLibraryInTheWorkingDirectoryIsNotLoaded()
    {
        QTemporaryDir elsewhere;
        InstallLibrary(SimulatorFile(), elsewhere.path());
        RemoveLibrary();
        // A failed check inside a helper returns from that helper alone, so the test has to stop
        // itself here.
        if (QTest::currentTestFailed())
            return; // the library could not be put in place
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(elsewhere.path()));
        Fixture.Link();
        // Restored before the comparisons, because a failing one returns at once and would leave
        // later tests in a temporary directory that is deleted when this test ends.
        QDir::setCurrent(previous);
        QCOMPARE(Fixture.Status(), QStringLiteral("Error 2 loading library."));
        QVERIFY(LinkIsEmpty());
    }

    void aDirectoryNamedLikeTheLibraryIsNoLibrary()
    {
        InstallDirectoryAsLibrary();
        Fixture.Link();
        // Checks the sentence around the error code and leaves the number itself open.
        QVERIFY2(Fixture.Status().startsWith(u"Error ") && Fixture.Status().endsWith(u" loading library."),
                 qPrintable(Fixture.Status()));
        QVERIFY(LinkIsEmpty());
    }
};

OSTREL_TEST_MAIN(DeviceLinkTest)
#include "tst_devicelink.moc"
