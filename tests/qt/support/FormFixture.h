// The main window as a test meets it: opened fresh, clicked as a user clicks,
// and read back through its status line, label and edits.
#pragma once

#include "MainUnit.h"

#include <QAbstractButton>
#include <QPushButton>
#include <memory>

namespace testing {

class SimulatorControl;

class FormFixture {
public:
    // Opens a new window on an unlinked device link.
    void Open();
    // Unlinks (the link outlives the window, as in the program) and closes it.
    void Close();

    TMainForm &Form() { return *Window; }
    QString Status() const;

    // A real mouse click in the middle of the button.
    void Click(QAbstractButton *button);
    void Link() { Click(Window->LinkButton); }
    void Unlink() { Click(Window->UnlinkButton); }
    void Detect() { Click(Window->DetectButton); }
    void Read() { Click(Window->ReadButton); }
    void Write(const QString &value);

    // The window works: with the simulated library in place (inputs 1234 abcd),
    // Link, Detect and Read end in "Read OK." and the value read.
    void VerifyReadsFromSimulator(SimulatorControl &simulator);

private:
    std::unique_ptr<TMainForm> Window;
};

// True when the device link holds no library and no entry point.
bool LinkIsEmpty();

} // namespace testing
