// Read and Write through the window, with what reached the simulated device.
#include "FormFixture.h"
#include "LibraryFolder.h"
#include "MessageBoxCatcher.h"
#include "Simulator.h"

#include "Timer.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

using namespace testing;

// Drives the main window's controls and checks three things after each command: the status line,
// the edit fields and the log kept by the simulated device. The library is installed once for the
// whole run, while the simulator's settings and the window are renewed for each data row. Most
// tests then go through LinkAndDetect, which empties the log, so a later comparison with the whole
// log also proves that no extra call was made. Tests of refusals and of polling set up their own
// state or wait on the event loop instead.
class PortTest : public QObject {
    Q_OBJECT

    FormFixture Fixture;
    // Null until initTestCase creates it. init dereferences it before each row, so the creation
    // cannot move to a later step.
    std::unique_ptr<SimulatorControl> Simulator;

    // A failed QCOMPARE returns from this helper only, not from the test that called it: the log
    // is then left uncleared and the caller runs on, already marked as failed.
    void LinkAndDetect()
    {
        Fixture.Link();
        Fixture.Detect();
        QCOMPARE(Fixture.Status(), QStringLiteral("Detected."));
        Simulator->ClearLog();
    }

private slots:
    void initTestCase()
    {
        Simulator = std::make_unique<SimulatorControl>();
        InstallLibrary(SimulatorFile());
    }
    void init()
    {
        // Settings come before the window opens, so a row does not start with the errors or inputs
        // an earlier one asked for.
        Simulator->Configure();
        Fixture.Open();
    }
    void cleanup() { Fixture.Close(); }
    void cleanupTestCase() { RemoveLibrary(); }

    void writeSendsTheLow16BitsInBothWords_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("sent");
        QTest::newRow("the initial 0000") << "0000" << "0000 0000";
        QTest::newRow("four digits") << "1234" << "1234 1234";
        QTest::newRow("lower case") << "beef" << "BEEF BEEF";
        QTest::newRow("one digit") << "7" << "0007 0007";
        // Only the low 16 bits go out: 0x12345 becomes 2345, and that word is sent twice.
        QTest::newRow("five digits keep the last four") << "12345" << "2345 2345";
        QTest::newRow("eight F digits") << "FFFFFFFF" << "FFFF FFFF";
        // Sixteen digits are accepted because the value counts and not the length: the twelve
        // zeros add nothing to ABCD.
        QTest::newRow("leading zeros beyond eight digits") << "000000000000ABCD" << "ABCD ABCD";
    }
    void writeSendsTheLow16BitsInBothWords()
    {
        QFETCH(QString, text);
        QFETCH(QString, sent);
        LinkAndDetect();
        Fixture.Write(text);
        QCOMPARE(Fixture.Status(), QStringLiteral("Write OK."));
        // An entry holds the call, the device index, the two words and, after the arrow, the
        // returned status. Comparing with a list of one also rules out a second write.
        QCOMPARE(Simulator->Log(), QStringList{u"DIO_WriteAll 0 "_s + sent + u" -> 0"_s});
        QCOMPARE(Fixture.Form().WriteEdit->text(), text);
    }

    void aValueThatIsNoHexNumberIsReportedAndNothingIsSent_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("blank before") << " 12";
        QTest::newRow("blank after") << "12 ";
        QTest::newRow("minus sign") << "-1";
        QTest::newRow("0x prefix") << "0x12";
        // 0x123456789 needs more than 32 bits, whereas the eight digits FFFFFFFF still fit and are
        // accepted by the test above.
        QTest::newRow("nine significant digits") << "123456789";
        QTest::newRow("not a digit") << "12G4";
        QTest::newRow("markup: bold") << "<b>12</b>";
        QTest::newRow("markup: an entity") << "&lt;";
        QTest::newRow("markup: an image") << "<img src=\"ostreltest.png\">";
    }
    void aValueThatIsNoHexNumberIsReportedAndNothingIsSent()
    {
        QFETCH(QString, text);
        LinkAndDetect();
        MessageBoxCatcher boxes;
        Fixture.Write(text);
        // Must stay ahead of the lines below: on a mismatch it leaves the test, so front() is not
        // called on an empty list.
        QCOMPARE(boxes.Seen.size(), 1);
        QCOMPARE(boxes.Seen.front().Title, QStringLiteral("OstrelTest"));
        QCOMPARE(boxes.Seen.front().Text, u"'$"_s + text + u"' is not a valid integer value."_s);
        // Matters for the markup rows: text taken as rich text would lose its tags on display, and
        // "&lt;" would turn into "<".
        QCOMPARE(boxes.Seen.front().Shown, boxes.Seen.front().Text);
        QCOMPARE(boxes.Seen.front().Icon, QMessageBox::Critical);
        QCOMPARE(Simulator->Log(), QStringList());
        QCOMPARE(Fixture.Status(), QStringLiteral("Detected."));
        QCOMPARE(Fixture.Form().WriteEdit->text(), text);

        // The rejected value must leave the link and the detected device usable, without a new
        // Link or Detect.
        Fixture.Write(QStringLiteral("1"));
        QCOMPARE(Fixture.Status(), QStringLiteral("Write OK."));
    }

    void readShowsBothWordsAsFourUpperCaseHexDigits_data()
    {
        QTest::addColumn<QString>("inputs");
        QTest::addColumn<QString>("shown");
        QTest::newRow("zero") << "0000 0000" << "0000 0000";
        QTest::newRow("mixed words keep leading zeros") << "00ff 1234" << "00FF 1234";
        QTest::newRow("all ones") << "FFFF FFFF" << "FFFF FFFF";
        // The two words differ, so swapping them would show "8000 0001".
        QTest::newRow("word order") << "0001 8000" << "0001 8000";
    }
    void readShowsBothWordsAsFourUpperCaseHexDigits()
    {
        QFETCH(QString, inputs);
        QFETCH(QString, shown);
        Simulator->Configure({{"inputs", inputs}});
        LinkAndDetect();
        Fixture.Read();
        QCOMPARE(Fixture.Status(), QStringLiteral("Read OK."));
        QCOMPARE(Fixture.Form().ReadEdit->text(), shown);
        QCOMPARE(Simulator->Log(), QStringList{u"DIO_ReadAll 0 -> 0 "_s + shown});
    }

    void readBacksTheWrittenValueOnALoopbackDevice()
    {
        // No inputs are configured here, so the simulator answers with the words last written,
        // c0de in both.
        LinkAndDetect();
        Fixture.Write(QStringLiteral("c0de"));
        Fixture.Read();
        QCOMPARE(Fixture.Form().ReadEdit->text(), QStringLiteral("C0DE C0DE"));
    }

    void refusalsNameTheFirstMissingPrecondition_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("status");
        const QStringList nothing, linked{"Link"}, unlinkedAfterDetect{"Link", "Detect", "Unlink"};
        // The second Detect fails after one that succeeded, so the device found first must be
        // forgotten.
        const QStringList noDevice{"Link", "Detect", "NoDevice", "Detect"};
        QTest::newRow("read before Link") << nothing << "Read" << "Not linked, can't read.";
        QTest::newRow("write before Link") << nothing << "Write" << "Not linked, can't write.";
        QTest::newRow("read after Unlink") << unlinkedAfterDetect << "Read" << "Not linked, can't read.";
        QTest::newRow("write after Unlink") << unlinkedAfterDetect << "Write" << "Not linked, can't write.";
        QTest::newRow("read before Detect") << linked << "Read" << "Not detected, can't read.";
        QTest::newRow("write before Detect") << linked << "Write" << "Not detected, can't write.";
        QTest::newRow("read after Detect failed") << noDevice << "Read" << "Not detected, can't read.";
        QTest::newRow("write after Detect failed") << noDevice << "Write" << "Not detected, can't write.";
    }
    void refusalsNameTheFirstMissingPrecondition()
    {
        QFETCH(QStringList, before);
        QFETCH(QString, command);
        QFETCH(QString, status);
        for (const QString &step : before) {
            // A new step name needs its own branch here, since one that matches nothing is skipped
            // silently.
            if (step == u"Link")
                Fixture.Link();
            else if (step == u"Detect")
                Fixture.Detect();
            else if (step == u"Unlink")
                Fixture.Unlink();
            else if (step == u"NoDevice")
                Simulator->Configure({{"device", "none"}});
        }
        // A marker value: finding it unchanged at the end shows that the refused command did not
        // touch the field.
        Fixture.Form().ReadEdit->setText(QStringLiteral("1111 2222"));
        Simulator->ClearLog();
        MessageBoxCatcher boxes;
        // A bad value to write must not matter: the refusal comes before the conversion.
        Fixture.Form().WriteEdit->setText(QStringLiteral("not hex"));

        Fixture.Click(command == u"Read" ? static_cast<QAbstractButton *>(Fixture.Form().ReadButton)
                                         : Fixture.Form().WriteButton);
        QCOMPARE(Fixture.Status(), status);
        QCOMPARE(Simulator->Log(), QStringList());
        QCOMPARE(boxes.Seen.size(), 0);
        QCOMPARE(Fixture.Form().ReadEdit->text(), QStringLiteral("1111 2222"));
    }

    void anIndexNearTheTopIsAUsableDevice()
    {
        // 0xFFFFFFFD is a device like any other: only NoDevice means none.
        Simulator->Configure({{"device", "4294967293"}, {"inputs", "00ff 1234"}});
        LinkAndDetect();
        QCOMPARE(Fixture.Form().DetectLabel->text(), u"4294967293"_s);
        Fixture.Read();
        QCOMPARE(Fixture.Status(), u"Read OK."_s);
        Fixture.Write(u"beef"_s);
        QCOMPARE(Fixture.Status(), u"Write OK."_s);
        Fixture.Click(Fixture.Form().ReadCheck);
        // Four entries are the read, the write and at least two polled reads.
        QTRY_VERIFY(Simulator->Log().size() >= 4);
        Fixture.Click(Fixture.Form().ReadCheck);
        const QStringList log = Simulator->Log();
        // Only the first three entries are compared in full, as the number of polled reads depends
        // on timing.
        QCOMPARE(log.mid(0, 3), QStringList({u"DIO_ReadAll 4294967293 -> 0 00FF 1234"_s,
                                             u"DIO_WriteAll 4294967293 BEEF BEEF -> 0"_s,
                                             u"DIO_ReadAll 4294967293 -> 0 00FF 1234"_s}));
        QCOMPARE(log.filter(u" 4294967293 "_s).size(), log.size());
    }

    void ticksGoOnWhileTheErrorReportIsOpenAndAFailingOneStopsThem()
    {
        Simulator->Configure({{"inputs", "counter"}});
        LinkAndDetect();
        Fixture.Click(Fixture.Form().ReadCheck);
        QVERIFY(Fixture.Form().ReadCheck->isChecked());

        // Runs while the report of a bad value to write is open, then closes it.
        const ExpectMessageBoxes expected;
        bool reportWasOpen = false;
        QTimer look;
        connect(&look, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            // Stopped first because the QTRY waits below process events, and another timeout would
            // enter this lambda again.
            look.stop();
            // Closes the box on every way out, including a failed check that returns early.
            // Otherwise the Write below would wait on the open box.
            const auto close = qScopeGuard([box] { box->done(QMessageBox::Ok); });
            const qsizetype reads = Simulator->Log().size();
            QTRY_VERIFY2(Simulator->Log().size() > reads + 10, "the device is read while the report is open");
            Simulator->Configure({{"read_error", "31"}});
            QTRY_VERIFY(!Fixture.Form().ReadCheck->isChecked());
            QCOMPARE(Fixture.Status(), u"Error 31 reading."_s);
            // Set last, so it stays false when a check above has failed or no box was ever found.
            reportWasOpen = box->isVisible();
        });
        look.start(5);
        Fixture.Write(u"zz"_s); // returns once the report is closed
        // A check that fails inside the lambda leaves only the lambda, so the test has to stop
        // itself here.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(reportWasOpen);
        QVERIFY(!Fixture.Form().ReadCheck->isChecked());
        QVERIFY(!Fixture.Form().ReadTime->Enabled());
        QCOMPARE(Fixture.Status(), u"Error 31 reading."_s);
        // More than ten good reads came earlier, so this relies on the second Configure starting a
        // new log. The single entry then shows that polling ended at the first failure.
        QCOMPARE(Simulator->Log(), QStringList{u"DIO_ReadAll 0 -> 31"_s});
    }

    void deviceErrorsShowTheirCodeUnsigned_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("1") << "1";
        QTest::newRow("2147483647") << "2147483647";
        // The first value beyond a signed 32-bit integer, which would print it as -2147483648; the
        // next row would come out as -1.
        QTest::newRow("2147483648") << "2147483648";
        QTest::newRow("4294967295") << "4294967295";
    }
    void deviceErrorsShowTheirCodeUnsigned()
    {
        QFETCH(QString, code);
        Simulator->Configure({{"inputs", "1234 5678"},
                              {"read_error", code},
                              {"read_error_after", "1"},
                              {"write_error", code}});
        LinkAndDetect();
        Fixture.Read();
        QCOMPARE(Fixture.Form().ReadEdit->text(), QStringLiteral("1234 5678"));

        // With read_error_after at 1, the first read succeeds and this one fails, so the field
        // must keep the words of the earlier read.
        Fixture.Read();
        QCOMPARE(Fixture.Status(), u"Error "_s + code + u" reading."_s);
        QCOMPARE(Fixture.Form().ReadEdit->text(), QStringLiteral("1234 5678"));

        Fixture.Write(QStringLiteral("0F0F"));
        QCOMPARE(Fixture.Status(), u"Error "_s + code + u" writing."_s);
        const QStringList log = Simulator->Log();
        QVERIFY(!log.isEmpty()); // last() of an empty list would crash the suite
        QCOMPARE(log.last(), u"DIO_WriteAll 0 0F0F 0F0F -> "_s + code);
    }
};

OSTREL_TEST_MAIN(PortTest)
#include "tst_port.moc"
