// Continuous reading: the Read box, the timer it drives, and how each failing
// tick reports its reason and stops the polling.
#include "FormFixture.h"
#include "LibraryFolder.h"
#include "MessageBoxCatcher.h"
#include "Simulator.h"
#include "Exceptions.h"
#include "Timer.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTest>
#include <sys/resource.h>

using namespace Qt::StringLiterals;
using namespace testing;

// Drives the form through a simulated device library and checks when polling starts, what a tick
// leaves on the status line and what ends the polling. The simulator's log is the evidence: a tick
// that reaches the device adds a DIO_ReadAll line, so counting those lines shows whether polling
// is alive. init() puts the settings and the library back and opens the form before each case;
// LinkAndDetect() then makes the device readable and StartPolling() checks the box. Ticks need a
// running event loop, which the QTRY macros and qWait provide.
class ContinuousReadTest : public QObject {
    Q_OBJECT

    FormFixture Fixture;
    std::unique_ptr<SimulatorControl> Simulator;

    int Reads() const { return int(Simulator->Log().filter(u"DIO_ReadAll"_s).size()); }

    // What the status line already said each time the box was unchecked.
    QStringList StatusAtUncheck;

    // The lambda runs inside the toggled signal, so it captures the status as it stands at that
    // moment. A tick that unchecked the box first and reported afterwards would leave the old text
    // here.
    void WatchUnchecks()
    {
        StatusAtUncheck.clear();
        connect(Fixture.Form().ReadCheck, &QCheckBox::toggled, this, [this](bool checked) {
            if (!checked)
                StatusAtUncheck << Fixture.Status();
        });
    }

    // The log is emptied last, so that Reads() and the log's size count only what comes after
    // detection.
    void LinkAndDetect()
    {
        Fixture.Link();
        Fixture.Detect();
        QCOMPARE(Fixture.Status(), u"Detected."_s);
        Simulator->ClearLog();
    }

    void StartPolling()
    {
        Fixture.Click(Fixture.Form().ReadCheck);
        QVERIFY(Fixture.Form().ReadCheck->isChecked());
        QVERIFY(Fixture.Form().ReadTime->Enabled());
    }

    // Polling has stopped for good: the box is clear, the timer off, and the
    // device sees no further read however long we wait.
    void VerifyStopped()
    {
        // Waits, with the event loop running, for the tick that clears the box; a box already
        // cleared by hand passes at once.
        QTRY_VERIFY(!Fixture.Form().ReadCheck->isChecked());
        QVERIFY(!Fixture.Form().ReadTime->Enabled());
        const int reads = Reads();
        QTest::qWait(30);
        QCOMPARE(Reads(), reads);
    }

private slots:
    void initTestCase()
    {
        Simulator = std::make_unique<SimulatorControl>();
        InstallLibrary(SimulatorFile());
    }
    void init()
    {
        Simulator->Configure();
        // A case may have put a text file in the library's place, so the simulator goes back
        // before each one.
        InstallLibrary(SimulatorFile());
        Fixture.Open();
        WatchUnchecks();
    }
    void cleanup() { Fixture.Close(); }
    void cleanupTestCase() { RemoveLibrary(); }

    void theBoxIsTheOnlySwitchOfTheTimer()
    {
        TMainForm &form = Fixture.Form();
        form.ReadCheck->setChecked(true); // from code, as a tick's unchecking is
        QVERIFY(form.ReadTime->Enabled());
        form.ReadCheck->setChecked(false);
        QVERIFY(!form.ReadTime->Enabled());
    }

    void theFirstTickThatCannotReadReportsWhyAndUnchecks_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("status");
        QTest::newRow("before Link") << QStringList{} << "Not linked, can't read.";
        QTest::newRow("after Link, before Detect") << QStringList{"Link"} << "Not detected, can't read.";
        QTest::newRow("after Unlink") << QStringList{"Link", "Detect", "Unlink"} << "Not linked, can't read.";
    }
    void theFirstTickThatCannotReadReportsWhyAndUnchecks()
    {
        QFETCH(QStringList, before);
        QFETCH(QString, status);
        // A step names its button: "Link" clicks the child called LinkButton.
        for (const QString &step : before)
            Fixture.Click(Fixture.Form().findChild<QPushButton *>(step + u"Button"_s));
        Simulator->ClearLog();
        StartPolling();
        VerifyStopped();
        // One entry exactly: the box was unchecked once, with the reason already shown.
        QCOMPARE(StatusAtUncheck, QStringList{status});
        QCOMPARE(Fixture.Status(), status);
        // The refusal comes before the device is called.
        QCOMPARE(Reads(), 0);
    }

    void successfulTicksKeepTheReadValueCurrentAndTheStatusAlone()
    {
        Simulator->Configure({{"inputs", "counter"}});
        LinkAndDetect();
        StartPolling();
        QTRY_VERIFY(Reads() >= 20);
        QCOMPARE(Fixture.Status(), u"Detected."_s);
        QVERIFY(Fixture.Form().ReadCheck->isChecked());

        // The value shown is the device's latest: the counter of the last read.
        Fixture.Click(Fixture.Form().ReadCheck);
        // Taken after the unchecking, so that no later tick can add a line past the value shown.
        const QStringList log = Simulator->Log();
        QVERIFY(log.last().startsWith(u"DIO_ReadAll 0 -> 0 "_s));
        // The prefix checked above is 19 characters long; what follows it is the value as the
        // simulator logged it.
        QCOMPARE(Fixture.Form().ReadEdit->text(), log.last().mid(19));
        QCOMPARE(Fixture.Status(), u"Detected."_s);
        QVERIFY(StatusAtUncheck.size() == 1 && StatusAtUncheck.front() == u"Detected."_s);
        VerifyStopped();
    }

    void aDeviceThatStartsFailingStopsThePollingAtTheFirstFailure()
    {
        // Five reads succeed and the sixth fails. The code 2147483648 is one past the largest
        // signed 32-bit number, so narrowing it to one on the way would spoil the text shown.
        Simulator->Configure({{"inputs", "counter"}, {"read_error", "2147483648"}, {"read_error_after", "5"}});
        LinkAndDetect();
        StartPolling();
        VerifyStopped();
        QCOMPARE(StatusAtUncheck, QStringList{u"Error 2147483648 reading."_s});
        QCOMPARE(Fixture.Status(), u"Error 2147483648 reading."_s);
        // The fifth read's value stays: the failed read does not touch the field.
        QCOMPARE(Fixture.Form().ReadEdit->text(), u"0005 0000"_s);
        const QStringList log = Simulator->Log();
        QCOMPARE(log.size(), 6);
        QCOMPARE(log.last(), u"DIO_ReadAll 0 -> 2147483648"_s);
    }

    void linkUnlinkAndDetectReachThePollingAtItsNextTick_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("status");
        QTest::newRow("Unlink") << "Unlink" << "Not linked, can't read.";
        QTest::newRow("a Link that succeeds") << "Link" << "Not detected, can't read.";
        QTest::newRow("a Link that fails") << "Link a text file" << "Not linked, can't read.";
        QTest::newRow("a Detect that finds no device") << "Detect none" << "Not detected, can't read.";
    }
    void linkUnlinkAndDetectReachThePollingAtItsNextTick()
    {
        QFETCH(QString, change);
        QFETCH(QString, status);
        LinkAndDetect();
        StartPolling();
        QTRY_VERIFY(Reads() >= 3);

        if (change == u"Unlink")
            Fixture.Unlink();
        else if (change == u"Link")
            Fixture.Link();
        else if (change == u"Link a text file") {
            InstallLibrary(FixtureFile(u"NotALibrary.txt"_s));
            Fixture.Link();
            // Link's own message, which the next tick then replaces with the row's status.
            QCOMPARE(Fixture.Status(), u"Error 8 loading library."_s);
        } else if (change == u"Detect none") {
            Simulator->Configure({{"device", "none"}});
            Fixture.Detect();
            QCOMPARE(Fixture.Status(), u"Error 19 detecting."_s);
        }
        VerifyStopped();
        QCOMPARE(StatusAtUncheck, QStringList{status});
        QCOMPARE(Fixture.Status(), status);
    }

    void uncheckingByHandStopsTheTicksAndKeepsWhatIsShown()
    {
        Simulator->Configure({{"inputs", "00ff 1234"}});
        LinkAndDetect();
        StartPolling();
        QTRY_COMPARE(Fixture.Form().ReadEdit->text(), u"00FF 1234"_s);
        Fixture.Click(Fixture.Form().ReadCheck);
        VerifyStopped();
        QCOMPARE(Fixture.Form().ReadEdit->text(), u"00FF 1234"_s);
        QCOMPARE(Fixture.Status(), u"Detected."_s);
    }

    void readAndWriteClicksRunBetweenTicks()
    {
        LinkAndDetect();
        StartPolling();
        QTRY_VERIFY(Reads() >= 3);
        Fixture.Write(u"a5a5"_s);
        QCOMPARE(Fixture.Status(), u"Write OK."_s);
        // The loopback device now reads back what was written, tick after tick.
        QTRY_COMPARE(Fixture.Form().ReadEdit->text(), u"A5A5 A5A5"_s);
        Fixture.Read();
        QCOMPARE(Fixture.Status(), u"Read OK."_s);
        QVERIFY(Fixture.Form().ReadCheck->isChecked());
        // Taken after the click's own read, so the growth awaited below, four reads or more, comes
        // from the ticks.
        const int reads = Reads();
        QTRY_VERIFY(Reads() > reads + 3);
        QCOMPARE(Fixture.Status(), u"Read OK."_s);
    }

    void withoutATimerTheErrorIsReportedAndTheBoxStaysChecked()
    {
        LinkAndDetect();
        // Must exist before the first report below: it closes the boxes that would otherwise wait
        // for a user.
        MessageBoxCatcher boxes;
        {
            // The sanitizers' runtime needs descriptors of its own the first time it
            // checks an object of a new type: let it see the error report once
            // while it can.
            app::TApplication::ShowException(core::EOutOfResources("warm-up"));
            // Let the process open no further descriptor, so no timer can be made.
            rlimit original{};
            QCOMPARE(::getrlimit(RLIMIT_NOFILE, &original), 0);
            rlimit exhausted = original;
            // With descriptors 0 to 2 taken, a new one would have the number 3 or more and is
            // refused; those open already go on working. Only the soft limit drops, which lets the
            // process raise it again.
            exhausted.rlim_cur = 3;
            QCOMPARE(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
            Fixture.Click(Fixture.Form().ReadCheck);
            QCOMPARE(::setrlimit(RLIMIT_NOFILE, &original), 0);
        }
        QCOMPARE(boxes.Seen.size(), 2);
        QCOMPARE(boxes.Seen.back().Title, u"OstrelTest"_s);
        QCOMPARE(boxes.Seen.back().Text, u"Not enough timers available."_s);
        // Unlike a failing tick, a timer that cannot start leaves the box checked, so box and
        // timer disagree here.
        QVERIFY(Fixture.Form().ReadCheck->isChecked());
        QVERIFY(!Fixture.Form().ReadTime->Enabled());
        QTest::qWait(20);
        QCOMPARE(Reads(), 0);

        // Unchecking and checking again tries once more.
        Fixture.Click(Fixture.Form().ReadCheck);
        StartPolling();
        QTRY_VERIFY(Reads() >= 3);
    }
};

OSTREL_TEST_MAIN(ContinuousReadTest)
#include "tst_continuous.moc"
