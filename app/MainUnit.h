// The main window: the controls of the form description and the command
// handlers, each handing its event to the command written once in the core.
#pragma once

#include "DeviceLink.h"
#include "MainForm.h"

#include <QMainWindow>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace app {
class TStatusBar;
class TTimer;
} // namespace app

class TMainForm : public QMainWindow {
    Q_OBJECT

public:
    explicit TMainForm(QWidget *parent = nullptr);
    ~TMainForm() override;

    QPushButton *LinkButton;
    QPushButton *UnlinkButton;
    QPushButton *DetectButton;
    QLabel *DetectLabel;
    QLineEdit *ReadEdit;
    QPushButton *ReadButton;
    QCheckBox *ReadCheck;
    app::TTimer *ReadTime;
    QLineEdit *WriteEdit;
    QPushButton *WriteButton;
    app::TStatusBar *MainStatus;

    void LinkButtonClick(QObject *Sender);
    void UnlinkButtonClick(QObject *Sender);
    void DetectButtonClick(QObject *Sender);
    void ReadButtonClick(QObject *Sender);
    void ReadCheckClick(QObject *Sender);
    void WriteButtonClick(QObject *Sender);
    void ReadTimeTimer(QObject *Sender);

private:
    void ShowStatus(const QString &text);

    // The commands' view of this window, over its widgets.
    class Controls;
    std::unique_ptr<Controls> Commands;
};
