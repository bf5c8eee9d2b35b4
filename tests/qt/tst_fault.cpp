// A device library that faults inside its call: the application's error report
// shows the fault (caption, message, stop icon, OK), the rest of the handler
// does not run, the window goes on working, and polling stops before its one
// report. A fault in the program's own code still ends the process.
#include "Application.h"
#include "FormFixture.h"
#include "LibraryFolder.h"
#include "MessageBoxCatcher.h"
#include "Simulator.h"
#include "StatusBar.h"
#include "Timer.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <cstdio>
#include <csignal>

using namespace Qt::StringLiterals;
using namespace testing;

namespace {

const QString Where = u" at address 0x[0-9a-f]+ in module 'KavroUSB\\.dll'\\."_s;
const QString NullRead = u"Segmentation fault"_s + Where + u" Read of address 0x0\\."_s;
const QString NullWrite = u"Segmentation fault"_s + Where + u" Write of address 0x0\\."_s;
const QString DivideByZero = u"Integer divide by zero"_s + Where;

void Faults(const QByteArray &entry, const QByteArray &kind, int after = 0)
{
    qputenv("FAULTING_ENTRY", entry);
    qputenv("FAULTING_KIND", kind);
    qputenv("FAULTING_AFTER", QByteArray::number(after));
}

// Whether polling was still on each time an error report was shown.
class PollingAtReport : public QObject {
public:
    explicit PollingAtReport(TMainForm &form) : Form(form) { QApplication::instance()->installEventFilter(this); }
    QList<bool> Seen;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && qobject_cast<QMessageBox *>(watched)) {
            Seen << (Form.ReadCheck->isChecked() || Form.ReadTime->Enabled());
            // Polling left on would show a box per tick, each inside the last:
            // stopped here, the test fails on Seen instead of overflowing.
            Form.ReadTime->SetEnabled(false);
        }
        return false;
    }

private:
    TMainForm &Form;
};

} // namespace

class FaultTest : public QObject {
    Q_OBJECT

    FormFixture Fixture;
    std::unique_ptr<SimulatorControl> Simulator;

    void VerifyReport(const SeenMessageBox &box, const QString &pattern)
    {
        QCOMPARE(box.Title, u"OstrelTest"_s);
        QVERIFY2(QRegularExpression(u"^"_s + pattern + u"$"_s).match(box.Text).hasMatch(), qPrintable(box.Text));
        QCOMPARE(box.Icon, QMessageBox::Critical);
        QCOMPARE(box.Buttons, QStringList{u"OK"_s});
    }

    // After the fault the window works: Unlink, Link the simulated library, Read.
    void VerifyWorksAfterwards()
    {
        Fixture.Unlink();
        QCOMPARE(Fixture.Status(), u"Unlinked."_s);
        Fixture.VerifyReadsFromSimulator(*Simulator);
    }

private slots:
    void initTestCase() { Simulator = std::make_unique<SimulatorControl>(); }
    void init()
    {
        InstallLibrary(FixtureFile(u"Faulting.so"_s));
        Fixture.Open();
    }
    void cleanup()
    {
        Faults("", "");
        Fixture.Close();
    }
    void cleanupTestCase() { RemoveLibrary(); }

    void aFaultInTheLibraryIsReportedAndTheWindowGoesOn_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("status"); // as before the click: the handler never reached it
        const struct {
            QByteArray entry;
            QString button;
            QString status;
        } entries[] = {
            {"ResolveDeviceIndex", u"Detect"_s, u"Linked."_s},
            {"DIO_ReadAll", u"Read"_s, u"Detected."_s},
            {"DIO_WriteAll", u"Write"_s, u"Detected."_s},
        };
        const struct {
            QByteArray kind;
            QString message;
        } kinds[] = {{"read", NullRead}, {"write", NullWrite}, {"divide", DivideByZero}};
        for (const auto &entry : entries)
            for (const auto &kind : kinds)
                QTest::addRow("%s in %s", kind.kind.constData(), entry.entry.constData())
                    << entry.entry << kind.kind << entry.button << kind.message << entry.status;
    }

    void aFaultInTheLibraryIsReportedAndTheWindowGoesOn()
    {
        QFETCH(QByteArray, entry);
        QFETCH(QByteArray, kind);
        QFETCH(QString, button);
        QFETCH(QString, message);
        QFETCH(QString, status);
        Faults(entry, kind);
        Fixture.Link();
        if (button != u"Detect"_s)
            Fixture.Detect();
        QCOMPARE(Fixture.Status(), status);

        MessageBoxCatcher catcher;
        if (button == u"Detect"_s)
            Fixture.Detect();
        else if (button == u"Read"_s)
            Fixture.Read();
        else
            Fixture.Write(u"12ab"_s);
        QTRY_COMPARE(catcher.Seen.size(), 1);
        VerifyReport(catcher.Seen[0], message);
        QCOMPARE(Fixture.Status(), status);
        QCOMPARE(Fixture.Form().ReadEdit->text(), QString());
        VerifyWorksAfterwards();
    }

    void aTickWhoseReadFaultsStopsPollingBeforeItsOneReport()
    {
        Faults("DIO_ReadAll", "read", 20);
        Fixture.Link();
        Fixture.Detect();
        PollingAtReport polling(Fixture.Form());
        MessageBoxCatcher catcher;
        Fixture.Click(Fixture.Form().ReadCheck);
        QTRY_COMPARE(catcher.Seen.size(), 1);
        QTest::qWait(200); // ticks that would still come would each show a box
        QCOMPARE(catcher.Seen.size(), 1);
        VerifyReport(catcher.Seen[0], NullRead);
        QCOMPARE(polling.Seen, QList<bool>{false});
        QVERIFY(!Fixture.Form().ReadCheck->isChecked());
        QVERIFY(!Fixture.Form().ReadTime->Enabled());
        // The twentieth call, the last that succeeded, is what ReadEdit shows.
        QCOMPARE(Fixture.Form().ReadEdit->text(), u"0014 0014"_s);
        QCOMPARE(Fixture.Status(), u"Detected."_s);
        VerifyWorksAfterwards();
    }

    // The program faults in a handler of its own, after the device library was
    // called: the process ends by the signal, no report hides it.
    void aFaultInTheProgramsOwnCodeStillEndsTheProcess()
    {
        InstallLibrary(SimulatorFile());
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {u"--fault-in-own-handler"_s});
        QVERIFY(child.waitForFinished(60000));
        const QString errors = QString::fromUtf8(child.readAllStandardError());
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer's handler, there before the program's, reports it.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(child.exitCode() != 0 && errors.contains(u"AddressSanitizer: SEGV"_s), qPrintable(errors));
#else
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QCOMPARE(child.exitCode(), SIGSEGV);
#endif
        QVERIFY2(!errors.contains(u"did not end"_s), qPrintable(errors));
    }
};

int main(int argc, char *argv[])
{
    app::TApplication application(argc, argv);
    application.SetTitle(u"OstrelTest"_s);
    if (argc == 2 && QByteArray(argv[1]) == "--fault-in-own-handler") {
        // Link and Detect call the library; then a handler of this program
        // reads address 0, dispatched as a click is, with the error report.
        TMainForm form;
        form.LinkButton->click();
        form.DetectButton->click();
        QObject::connect(form.ReadButton, &QPushButton::clicked, &form, app::Reporting([] {
            // A bad address other than null, which the undefined-behaviour
            // sanitizer would report before the processor faults.
            volatile int *volatile nowhere = reinterpret_cast<int *>(16);
            std::printf("%d\n", *nowhere);
        }));
        form.ReadButton->click();
        std::fputs("the fault did not end the process\n", stderr);
        return 0;
    }
    testing::UnexpectedBoxGuard guard;
    FaultTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fault.moc"
