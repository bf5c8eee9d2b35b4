/*
 * Drives the main window by clicking its buttons and reads the outcome back from its widgets; Open
 * must run before any click or status read, since those use the window it creates.
 */
#include "FormFixture.h"

#include "LibraryFolder.h"
#include "Simulator.h"
#include "StatusBar.h"

#include <QLineEdit>
#include <QTest>

namespace testing {

void FormFixture::Open()
{
    Window = std::make_unique<TMainForm>();
    Window->show();
    QVERIFY(QTest::qWaitForWindowExposed(Window.get()));
}

void FormFixture::Close()
{
    if (!Window)
        return;
    // Unlinking clicks a button of the window, so it has to come before the window is destroyed.
    Unlink();
    Window.reset();
}

QString FormFixture::Status() const
{
    return Window->MainStatus->PanelText();
}

void FormFixture::Click(QAbstractButton *button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

void FormFixture::Write(const QString &value)
{
    Window->WriteEdit->setText(value);
    Click(Window->WriteButton);
}

void FormFixture::VerifyReadsFromSimulator(SimulatorControl &simulator)
{
    // The library must be in place before Link is clicked; the input abcd is expected back in
    // upper case.
    InstallLibrary(SimulatorFile());
    simulator.Configure({{"inputs", "1234 abcd"}});
    Link();
    Detect();
    Read();
    QCOMPARE(Status(), QStringLiteral("Read OK."));
    QCOMPARE(Window->ReadEdit->text(), QStringLiteral("1234 ABCD"));
}

bool LinkIsEmpty()
{
    return !LibHandle && !ResolveProc && !ReadAllProc && !WriteAllProc;
}

} // namespace testing
