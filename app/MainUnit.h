// The main window: the controls of the form description, the command handlers,
// and beside the form the device link that outlives every handler.
#pragma once

#include "DynamicLibrary.h"
#include "KavroUSB.h"

#include <QMainWindow>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace platform {
class TStatusBar;
class TTimer;
} // namespace platform

class TMainForm : public QMainWindow {
    Q_OBJECT

public:
    explicit TMainForm(QWidget *parent = nullptr);

    QPushButton *LinkButton;
    QPushButton *UnlinkButton;
    QPushButton *DetectButton;
    QLabel *DetectLabel;
    QLineEdit *ReadEdit;
    QPushButton *ReadButton;
    QCheckBox *ReadCheck;
    platform::TTimer *ReadTime;
    QLineEdit *WriteEdit;
    QPushButton *WriteButton;
    platform::TStatusBar *MainStatus;

    void LinkButtonClick(QObject *Sender);
    void UnlinkButtonClick(QObject *Sender);
    void DetectButtonClick(QObject *Sender);
    void ReadButtonClick(QObject *Sender);
    void ReadCheckClick(QObject *Sender);
    void WriteButtonClick(QObject *Sender);
    void ReadTimeTimer(QObject *Sender);

private:
    void ShowStatus(const QString &text);
};

// The device link, one per process. The three entry points are either all bound
// to the library in LibHandle or all null; DeviceIndex is NoDevice after every
// Link and Unlink, and only Detect sets another value.
extern platform::ModuleHandle LibHandle;
extern ResolveDeviceIndexProc ResolveProc;
extern DIO_ReadAllProc ReadAllProc;
extern DIO_WriteAllProc WriteAllProc;
extern KavroDeviceIndex DeviceIndex;
