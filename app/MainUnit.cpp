#include "MainUnit.h"

#include "Application.h"
#include "PacedText.h"
#include "StatusBar.h"
#include "Timer.h"
#include "ui_MainUnit.h"

#include <QScreen>
#include <QWindow>

namespace {

QString FromUtf8(const std::string &text)
{
    return QString::fromStdString(text);
}

void CentreOnScreen(QWidget *window)
{
    QRect frame = window->frameGeometry();
    frame.moveCenter(window->screen()->availableGeometry().center());
    window->move(frame.topLeft());
}

// Centres the window again once its frame is known: the window manager adds the
// frame when it first shows the window, so the window's first exposure centres
// the frame as the user sees it, once. Before that the frame is the client area.
class CentringOnFirstExposure final : public QObject {
public:
    explicit CentringOnFirstExposure(QWidget *window) : QObject(window), Window(window)
    {
        Window->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == Window && event->type() == QEvent::Show && Window->windowHandle()) {
            Window->removeEventFilter(this);
            Window->windowHandle()->installEventFilter(this);
        } else if (watched == Window->windowHandle() && event->type() == QEvent::Expose
                   && Window->windowHandle()->isExposed()) {
            Window->windowHandle()->removeEventFilter(this);
            CentreOnScreen(Window);
            deleteLater();
        }
        return false;
    }

private:
    QWidget *Window;
};

} // namespace

class TMainForm::Controls final : public core::Form {
public:
    explicit Controls(TMainForm &form) : Window(form), ReadValue(new app::PacedText(form.ReadEdit)) {}

    void ShowStatus(const std::string &text) override { Window.ShowStatus(FromUtf8(text)); }
    void SetDetectLabel(const std::string &caption) override { Window.DetectLabel->setText(FromUtf8(caption)); }
    // A reading asked for by a click is shown at once, and one of continuous
    // read still waiting for its frame is dropped: it is older.
    void SetReadEdit(const std::string &text) override { ReadValue->SetNow(FromUtf8(text)); }
    // A thousand readings a second: the latest is shown with the next display
    // frame, and the text is laid out, announced and repainted no more often.
    void SetPolledReadEdit(const std::string &text) override { ReadValue->SetPaced(FromUtf8(text)); }
    std::string WriteEditText() const override { return Window.WriteEdit->text().toStdString(); }
    bool ReadCheckChecked() const override { return Window.ReadCheck->isChecked(); }
    // toggled runs ReadCheckClick on every change, from code as from a click.
    void SetReadCheckChecked(bool checked) override { Window.ReadCheck->setChecked(checked); }
    void ClickUnlinkButton() override { Window.UnlinkButton->click(); }
    // When the polling stops (by hand, after a failing tick, or at the tick
    // after Link or Unlink), the last good reading is shown at once.
    void SetReadTimeEnabled(bool enabled) override
    {
        Window.ReadTime->SetEnabled(enabled);
        if (!enabled)
            ReadValue->Flush();
    }

private:
    TMainForm &Window;
    app::PacedText *ReadValue; // owned by ReadEdit
};

TMainForm::TMainForm(QWidget *parent) : QMainWindow(parent)
{
    Ui::TMainForm form;
    form.setupUi(this);
    LinkButton = form.LinkButton;
    UnlinkButton = form.UnlinkButton;
    DetectButton = form.DetectButton;
    DetectLabel = form.DetectLabel;
    ReadEdit = form.ReadEdit;
    ReadButton = form.ReadButton;
    ReadCheck = form.ReadCheck;
    ReadTime = new app::TTimer(this);
    ReadTime->setObjectName(QStringLiteral("ReadTime"));
    ReadTime->SetInterval(1);
    WriteEdit = form.WriteEdit;
    WriteButton = form.WriteButton;
    MainStatus = form.MainStatus;
    Commands = std::make_unique<Controls>(*this);

    using app::Reporting;
    connect(LinkButton, &QPushButton::clicked, this, Reporting([this] { LinkButtonClick(LinkButton); }));
    connect(UnlinkButton, &QPushButton::clicked, this, Reporting([this] { UnlinkButtonClick(UnlinkButton); }));
    connect(DetectButton, &QPushButton::clicked, this, Reporting([this] { DetectButtonClick(DetectButton); }));
    connect(ReadButton, &QPushButton::clicked, this, Reporting([this] { ReadButtonClick(ReadButton); }));
    // toggled, not clicked: the box runs its handler also when a tick unchecks it.
    connect(ReadCheck, &QCheckBox::toggled, this, Reporting([this] { ReadCheckClick(ReadCheck); }));
    connect(WriteButton, &QPushButton::clicked, this, Reporting([this] { WriteButtonClick(WriteButton); }));
    connect(ReadTime, &app::TTimer::Timer, this, Reporting([this] { ReadTimeTimer(ReadTime); }));

    CentreOnScreen(this);
    new CentringOnFirstExposure(this);
}

TMainForm::~TMainForm() = default;

void TMainForm::ShowStatus(const QString &text)
{
    MainStatus->SetPanelText(text);
}

void TMainForm::LinkButtonClick(QObject *)
{
    core::LinkButtonClick(*Commands);
}

void TMainForm::UnlinkButtonClick(QObject *)
{
    core::UnlinkButtonClick(*Commands);
}

void TMainForm::DetectButtonClick(QObject *)
{
    core::DetectButtonClick(*Commands);
}

void TMainForm::ReadButtonClick(QObject *)
{
    core::ReadButtonClick(*Commands);
}

void TMainForm::ReadCheckClick(QObject *)
{
    core::ReadCheckClick(*Commands);
}

void TMainForm::WriteButtonClick(QObject *)
{
    core::WriteButtonClick(*Commands);
}

void TMainForm::ReadTimeTimer(QObject *)
{
    core::ReadTimeTimer(*Commands);
}
