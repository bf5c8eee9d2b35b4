// Continuous reading: the Read box, the timer it drives, how each failing tick
// reports its reason and stops the polling, and the read value shown at most
// once per display frame.
#include "FormFixture.h"
#include "LibraryFolder.h"
#include "MessageBoxCatcher.h"
#include "Simulator.h"
#include "Exceptions.h"
#include "PacedText.h"
#include "Timer.h"

#include <QAbstractEventDispatcher>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <functional>
#include <sys/resource.h>

using namespace Qt::StringLiterals;
using namespace testing;

class ContinuousReadTest : public QObject {
    Q_OBJECT

    FormFixture Fixture;
    std::unique_ptr<SimulatorControl> Simulator;

    int Reads() const { return Simulator->Reads(); }

    // The value of the last read that succeeded, as ReadEdit shows it.
    QString LastGoodReading() const
    {
        static const QRegularExpression good(u"^DIO_ReadAll \\d+ -> 0 (.+)$"_s);
        const QStringList log = Simulator->Log();
        for (auto line = log.crbegin(); line != log.crend(); ++line)
            if (const auto match = good.match(*line); match.hasMatch())
                return match.captured(1);
        return {};
    }

    // What the status line already said, and what ReadEdit showed, each time
    // the box was unchecked: before the event loop could run again.
    QStringList StatusAtUncheck;
    QStringList ValueAtUncheck;

    void WatchUnchecks()
    {
        StatusAtUncheck.clear();
        ValueAtUncheck.clear();
        connect(Fixture.Form().ReadCheck, &QCheckBox::toggled, this, [this](bool checked) {
            if (!checked) {
                StatusAtUncheck << Fixture.Status();
                ValueAtUncheck << Fixture.Form().ReadEdit->text();
            }
        });
    }

    // Runs the event loop as the program does until `done` holds (checked every
    // few milliseconds; at most 10 s). QTest::qWait sleeps between its passes,
    // which bunches the millisecond ticks together.
    static bool RunUntil(const std::function<bool()> &done)
    {
        QEventLoop loop;
        QTimer check;
        check.setInterval(5);
        connect(&check, &QTimer::timeout, &loop, [&] {
            if (done())
                loop.quit();
        });
        QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
        check.start();
        if (!done())
            loop.exec();
        return done();
    }

    // How often the event loop woke up while it ran for `milliseconds`.
    static int WakeUpsOver(int milliseconds)
    {
        int wakeUps = 0;
        QEventLoop loop;
        const QMetaObject::Connection counting =
            connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, &loop, [&] { ++wakeUps; });
        QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
        loop.exec();
        disconnect(counting);
        return wakeUps;
    }

    // The event loop's wake-ups until done() holds (at most 10 s), counted
    // without waking the loop for the check: done() is asked at each wake-up.
    static int WakeUpsUntil(const std::function<bool()> &done)
    {
        int wakeUps = 0;
        QEventLoop loop;
        const QMetaObject::Connection counting =
            connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, &loop, [&] {
                ++wakeUps;
                if (done())
                    loop.quit();
            });
        QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
        if (!done())
            loop.exec();
        disconnect(counting);
        return wakeUps;
    }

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
        for (const QString &step : before)
            Fixture.Click(Fixture.Form().findChild<QPushButton *>(step + u"Button"_s));
        Simulator->ClearLog();
        StartPolling();
        VerifyStopped();
        QCOMPARE(StatusAtUncheck, QStringList{status});
        QCOMPARE(Fixture.Status(), status);
        QCOMPARE(Reads(), 0);
    }

    void successfulTicksKeepTheReadValueCurrentAndTheStatusAlone()
    {
        Simulator->Configure({{"inputs", "counter"}});
        LinkAndDetect();
        StartPolling();
        QVERIFY(RunUntil([this] { return Reads() >= 20; }));
        QCOMPARE(Fixture.Status(), u"Detected."_s);
        QVERIFY(Fixture.Form().ReadCheck->isChecked());

        // The value shown is the device's latest: the counter of the last read.
        Fixture.Click(Fixture.Form().ReadCheck);
        const QStringList log = Simulator->Log();
        QVERIFY(log.last().startsWith(u"DIO_ReadAll 0 -> 0 "_s));
        QCOMPARE(Fixture.Form().ReadEdit->text(), log.last().mid(19));
        QCOMPARE(ValueAtUncheck, QStringList{log.last().mid(19)});
        QCOMPARE(Fixture.Status(), u"Detected."_s);
        QVERIFY(StatusAtUncheck.size() == 1 && StatusAtUncheck.front() == u"Detected."_s);
        VerifyStopped();
    }

    void aDeviceThatStartsFailingStopsThePollingAtTheFirstFailure()
    {
        Simulator->Configure({{"inputs", "counter"}, {"read_error", "2147483648"}, {"read_error_after", "5"}});
        LinkAndDetect();
        StartPolling();
        QVERIFY(RunUntil([this] { return !Fixture.Form().ReadCheck->isChecked(); }));
        VerifyStopped();
        QCOMPARE(StatusAtUncheck, QStringList{u"Error 2147483648 reading."_s});
        QCOMPARE(Fixture.Status(), u"Error 2147483648 reading."_s);
        // The last good reading, shown as the failing tick stops the polling.
        QCOMPARE(ValueAtUncheck, QStringList{u"0005 0000"_s});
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
        Simulator->Configure({{"inputs", "counter"}});
        LinkAndDetect();
        StartPolling();
        QVERIFY(RunUntil([this] { return Reads() >= 3; }));
        QString lastGood = LastGoodReading(); // the log starts afresh when the device is set up anew

        if (change == u"Unlink")
            Fixture.Unlink();
        else if (change == u"Link")
            Fixture.Link();
        else if (change == u"Link a text file") {
            InstallLibrary(FixtureFile(u"NotALibrary.txt"_s));
            Fixture.Link();
            QCOMPARE(Fixture.Status(), u"Error 8 loading library."_s);
        } else if (change == u"Detect none") {
            Simulator->Configure({{"device", "none"}});
            Fixture.Detect();
            QCOMPARE(Fixture.Status(), u"Error 19 detecting."_s);
        }
        VerifyStopped();
        QCOMPARE(StatusAtUncheck, QStringList{status});
        QCOMPARE(Fixture.Status(), status);
        if (const QString after = LastGoodReading(); !after.isEmpty())
            lastGood = after;
        QCOMPARE(ValueAtUncheck, QStringList{lastGood});
    }

    // Ticks that came due while the window's thread was held up make one tick,
    // not a burst that replays each of them once the thread is free.
    void ticksMissedWhileTheThreadIsBusyMakeOneTick()
    {
        Simulator->Configure({{"inputs", "counter"}});
        LinkAndDetect();
        StartPolling();
        QVERIFY(RunUntil([this] { return Reads() >= 3; }));
        for (int stall = 1; stall <= 3; ++stall) {
            const int before = Reads();
            QThread::msleep(50); // about fifty ticks come due meanwhile
            QCoreApplication::processEvents(); // what is waiting now, without waiting for more
            const int reads = Reads() - before;
            QVERIFY2(reads >= 1 && reads <= 2, qPrintable(u"stall %1: %2 reads"_s.arg(stall).arg(reads)));
        }
        QVERIFY(Fixture.Form().ReadCheck->isChecked());
    }

    // Once polling stops, the idle program is not woken a thousand times a
    // second by a timer that only ignores its ticks: the event loop's wake-ups
    // over a stretch of idling are counted, and compared with a stretch of
    // polling as long.
    void aStoppedTimerNoLongerWakesTheProgram()
    {
        Simulator->Configure({{"inputs", "00ff 1234"}});
        LinkAndDetect();
        StartPolling();
        QVERIFY(RunUntil([this] { return Reads() >= 3; }));
        // The counter sees the ticks: twenty reads take at least twenty wake-ups,
        // however long a busy machine makes them take.
        const int readsBefore = Reads();
        const int polling = WakeUpsUntil([&] { return Reads() >= readsBefore + 20; });
        Fixture.Click(Fixture.Form().ReadCheck);
        QVERIFY(!Fixture.Form().ReadTime->Enabled());
        WakeUpsOver(20); // the uncheck's own repaints
        const int idle = WakeUpsOver(100);
        QVERIFY2(polling >= 20 && idle <= 10,
                 qPrintable(u"%1 wake-ups while polling, %2 idle"_s.arg(polling).arg(idle)));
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

    void pollingAChangingValueShowsTheLatestOnceItSettles()
    {
        Simulator->Configure({{"inputs", "counter"}});
        LinkAndDetect();
        StartPolling();
        QVERIFY(RunUntil([this] { return Reads() >= 50; }));
        QVERIFY(Fixture.Form().ReadEdit->text().endsWith(u" 0000"_s));

        // The device's value stops changing; polling goes on and shows it.
        Simulator->Configure({{"inputs", "00ff 1234"}});
        QVERIFY(RunUntil([this] { return Fixture.Form().ReadEdit->text() == u"00FF 1234"_s; }));
        QVERIFY(Fixture.Form().ReadCheck->isChecked());

        // Tick after tick of the same value change nothing.
        QSignalSpy changes(Fixture.Form().ReadEdit, &QLineEdit::textChanged);
        const int reads = Reads();
        QVERIFY(RunUntil([&] { return Reads() > reads + 100; }));
        QCOMPARE(changes.size(), 0);
        QCOMPARE(Fixture.Status(), u"Detected."_s);
    }

    void aReadClickWhilePollingShowsItsReadingAtOnce()
    {
        Simulator->Configure({{"inputs", "counter"}});
        LinkAndDetect();
        StartPolling();
        QVERIFY(RunUntil([this] { return Reads() >= 20; }));
        Fixture.Read();
        QCOMPARE(Fixture.Status(), u"Read OK."_s);
        QCOMPARE(Fixture.Form().ReadEdit->text(), LastGoodReading());
        QVERIFY(Fixture.Form().ReadCheck->isChecked());
    }

    // Over a stretch of polling a value that changes on every tick, ReadEdit's
    // text changes (each change is laid out, announced to assistive technology
    // and repainted) at most once per display frame that passed, and still
    // follows the device.
    void theReadValueChangesAtMostOncePerDisplayFrame()
    {
        TMainForm &form = Fixture.Form();
        QSignalSpy changes(form.ReadEdit, &QLineEdit::textChanged);
        Simulator->Configure({{"inputs", "counter"}});
        LinkAndDetect();
        changes.clear();

        QElapsedTimer stretch;
        stretch.start();
        StartPolling();
        QVERIFY(RunUntil([this] { return Reads() >= 300; }));
        Fixture.Click(form.ReadCheck);
        const qint64 frames = stretch.nsecsElapsed() / app::FramePeriodNs(form.ReadEdit) + 1;
        const int reads = Reads();

        // The first reading and the last are shown, and some between.
        QVERIFY2(changes.size() >= 3, qPrintable(u"%1 changes"_s.arg(changes.size())));
        QVERIFY2(changes.size() <= frames,
                 qPrintable(u"%1 changes in %2 frames, %3 reads"_s.arg(changes.size()).arg(frames).arg(reads)));
        QCOMPARE(form.ReadEdit->text(), LastGoodReading());
    }

    // The pacing itself, on a line edit of its own: steps "now X" (SetNow),
    // "paced X" (SetPaced), "flush", and "wait" (longer than a frame).
    void pacedTextShowsTheLatestAtMostOncePerFrame_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("atOnce");
        QTest::addColumn<QString>("aFrameLater");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("a text right after a change waits for its frame")
            << QStringList{"now A", "paced B"} << "A" << "B" << QStringList{"A", "B"};
        QTest::newRow("of the texts waiting, only the latest is shown")
            << QStringList{"now A", "paced B", "paced C"} << "A" << "C" << QStringList{"A", "C"};
        QTest::newRow("a flush shows the waiting text at once")
            << QStringList{"now A", "paced B", "flush"} << "B" << "B" << QStringList{"A", "B"};
        QTest::newRow("a text set at once drops the one waiting")
            << QStringList{"now A", "paced B", "now C"} << "C" << "C" << QStringList{"A", "C"};
        QTest::newRow("a text after a quiet frame is shown at once")
            << QStringList{"now A", "wait", "paced B"} << "B" << "B" << QStringList{"A", "B"};
        QTest::newRow("the text shown is not set again")
            << QStringList{"now A", "wait", "paced A", "paced A", "flush"} << "A" << "A" << QStringList{"A"};
        QTest::newRow("a waiting text replaced by the one shown changes nothing")
            << QStringList{"now A", "paced B", "paced A"} << "A" << "A" << QStringList{"A"};
    }
    void pacedTextShowsTheLatestAtMostOncePerFrame()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, atOnce);
        QFETCH(QString, aFrameLater);
        QFETCH(QStringList, shown);
        QLineEdit edit;
        auto *paced = new app::PacedText(&edit);
        QStringList changes;
        connect(&edit, &QLineEdit::textChanged, this, [&](const QString &text) { changes << text; });

        for (const QString &step : steps) {
            const QString text = step.section(u' ', 1);
            if (step.startsWith(u"now "_s))
                paced->SetNow(text);
            else if (step.startsWith(u"paced "_s))
                paced->SetPaced(text);
            else if (step == u"flush"_s)
                paced->Flush();
            else if (step == u"wait"_s)
                QTest::qWait(int(3 * app::FramePeriodNs(&edit) / 1'000'000));
        }
        QCOMPARE(edit.text(), atOnce);
        QTest::qWait(int(3 * app::FramePeriodNs(&edit) / 1'000'000));
        QCOMPARE(edit.text(), aFrameLater);
        QCOMPARE(changes, shown);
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
        const int reads = Reads();
        QTRY_VERIFY(Reads() > reads + 3);
        QCOMPARE(Fixture.Status(), u"Read OK."_s);
    }

    void withoutATimerTheErrorIsReportedAndTheBoxStaysChecked()
    {
        LinkAndDetect();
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
            exhausted.rlim_cur = 3;
            QCOMPARE(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
            Fixture.Click(Fixture.Form().ReadCheck);
            QCOMPARE(::setrlimit(RLIMIT_NOFILE, &original), 0);
        }
        QCOMPARE(boxes.Seen.size(), 2);
        QCOMPARE(boxes.Seen.back().Title, u"OstrelTest"_s);
        QCOMPARE(boxes.Seen.back().Text, u"Not enough timers available."_s);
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
