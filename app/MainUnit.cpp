#include "MainUnit.h"

#include "Application.h"
#include "Conversion.h"
#include "FramePacer.h"
#include "StatusBar.h"
#include "Timer.h"
#include "ui_MainUnit.h"

#include <QScreen>

using device::NoDevice;
using device::OnlyDevice;

platform::ModuleHandle LibHandle = nullptr;
ResolveDeviceIndexProc ResolveProc = nullptr;
DIO_ReadAllProc ReadAllProc = nullptr;
DIO_WriteAllProc WriteAllProc = nullptr;
KavroDeviceIndex DeviceIndex = NoDevice;

namespace {

QString Decimal(std::uint32_t number)
{
    return QString::number(number);
}

// "Error <code> <what>.", the code in unsigned decimal, never interpreted.
QString ErrorSentence(std::uint32_t code, QStringView what)
{
    return QStringLiteral("Error %1 %2.").arg(Decimal(code), what);
}

QString HexWord(std::uint16_t word)
{
    return QStringLiteral("%1").arg(word, 4, 16, QChar(u'0')).toUpper();
}

// The two port words as the read value shows them: "00FF 1234".
QString PortText(const KavroPortBuffer &buffer)
{
    return HexWord(buffer.Words[0]) + u' ' + HexWord(buffer.Words[1]);
}

// One read of the port data, as Read and every tick of continuous reading make
// it: the read text, or the sentence that says why there is none.
struct PortReading {
    QString Text;
    QString Failure;
};

PortReading ReadPortData()
{
    if (!ReadAllProc)
        return {{}, QStringLiteral("Not linked, can't read.")};
    if (DeviceIndex == NoDevice)
        return {{}, QStringLiteral("Not detected, can't read.")};
    KavroPortBuffer buffer{};
    const KavroStatus status = ReadAllProc(DeviceIndex, &buffer);
    if (status != 0)
        return {{}, ErrorSentence(status, u"reading")};
    return {PortText(buffer), {}};
}

void CentreOnScreen(QWidget *window)
{
    QRect frame = window->frameGeometry();
    frame.moveCenter(window->screen()->availableGeometry().center());
    window->move(frame.topLeft());
}

} // namespace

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
    ReadTime = new platform::TTimer(this);
    ReadTime->setObjectName(QStringLiteral("ReadTime"));
    ReadTime->SetInterval(1);
    WriteEdit = form.WriteEdit;
    WriteButton = form.WriteButton;
    MainStatus = form.MainStatus;

    using platform::Reporting;
    connect(LinkButton, &QPushButton::clicked, this, Reporting([this] { LinkButtonClick(LinkButton); }));
    connect(UnlinkButton, &QPushButton::clicked, this, Reporting([this] { UnlinkButtonClick(UnlinkButton); }));
    connect(DetectButton, &QPushButton::clicked, this, Reporting([this] { DetectButtonClick(DetectButton); }));
    connect(ReadButton, &QPushButton::clicked, this, Reporting([this] { ReadButtonClick(ReadButton); }));
    // toggled, not clicked: the box runs its handler also when a tick unchecks it.
    connect(ReadCheck, &QCheckBox::toggled, this, Reporting([this] { ReadCheckClick(ReadCheck); }));
    connect(WriteButton, &QPushButton::clicked, this, Reporting([this] { WriteButtonClick(WriteButton); }));
    connect(ReadTime, &platform::TTimer::Timer, this, Reporting([this] { ReadTimeTimer(ReadTime); }));

    new platform::FramePacer(this);
    CentreOnScreen(this);
}

void TMainForm::ShowStatus(const QString &text)
{
    MainStatus->SetPanelText(text);
}

void TMainForm::LinkButtonClick(QObject *)
{
    ResolveProc = nullptr;
    ReadAllProc = nullptr;
    WriteAllProc = nullptr;
    if (LibHandle)
        platform::FreeLibrary(LibHandle);
    DeviceIndex = NoDevice;
    DetectLabel->clear();

    LibHandle = platform::LoadLibrary(device::LibraryFile);
    if (!LibHandle) {
        ShowStatus(ErrorSentence(platform::GetLastError(), u"loading library"));
        return;
    }

    ResolveProc = reinterpret_cast<ResolveDeviceIndexProc>(platform::GetProcAddress(LibHandle, KAVRO_RESOLVE_EXPORT));
    ReadAllProc = reinterpret_cast<DIO_ReadAllProc>(platform::GetProcAddress(LibHandle, KAVRO_READ_ALL_EXPORT));
    WriteAllProc = reinterpret_cast<DIO_WriteAllProc>(platform::GetProcAddress(LibHandle, KAVRO_WRITE_ALL_EXPORT));
    if (ResolveProc && ReadAllProc && WriteAllProc) {
        ShowStatus(QStringLiteral("Linked."));
        return;
    }

    UnlinkButton->click();
    ShowStatus(QStringLiteral("Failed to get proc addresses."));
}

void TMainForm::UnlinkButtonClick(QObject *)
{
    DeviceIndex = NoDevice;
    DetectLabel->clear();
    ResolveProc = nullptr;
    ReadAllProc = nullptr;
    WriteAllProc = nullptr;
    if (LibHandle)
        platform::FreeLibrary(LibHandle);
    LibHandle = nullptr;
    ShowStatus(QStringLiteral("Unlinked."));
}

void TMainForm::DetectButtonClick(QObject *)
{
    if (!ResolveProc) {
        ShowStatus(QStringLiteral("Not linked, can't detect."));
        return;
    }
    DetectLabel->clear();

    DeviceIndex = ResolveProc(OnlyDevice);
    if (DeviceIndex == NoDevice) {
        const std::uint32_t reason = platform::GetLastError(); // before anything can overwrite it
        ShowStatus(ErrorSentence(reason, u"detecting"));
        return;
    }
    DetectLabel->setText(Decimal(DeviceIndex));
    ShowStatus(QStringLiteral("Detected."));
}

void TMainForm::ReadButtonClick(QObject *)
{
    const PortReading reading = ReadPortData();
    if (!reading.Failure.isEmpty()) {
        ShowStatus(reading.Failure);
        return;
    }
    ReadEdit->setText(reading.Text);
    ShowStatus(QStringLiteral("Read OK."));
}

void TMainForm::WriteButtonClick(QObject *)
{
    if (!WriteAllProc) {
        ShowStatus(QStringLiteral("Not linked, can't write."));
        return;
    }
    if (DeviceIndex == NoDevice) {
        ShowStatus(QStringLiteral("Not detected, can't write."));
        return;
    }
    KavroPortBuffer buffer{};
    const std::int32_t value = platform::StrToInt(u'$' + WriteEdit->text());
    buffer.Words[0] = buffer.Words[1] = static_cast<std::uint16_t>(value & 0xFFFF);

    const KavroStatus status = WriteAllProc(DeviceIndex, &buffer);
    if (status != 0)
        ShowStatus(ErrorSentence(status, u"writing"));
    else
        ShowStatus(QStringLiteral("Write OK."));
}

void TMainForm::ReadCheckClick(QObject *)
{
    ReadTime->SetEnabled(ReadCheck->isChecked());
}

void TMainForm::ReadTimeTimer(QObject *)
{
    const PortReading reading = ReadPortData();
    if (!reading.Failure.isEmpty()) {
        ShowStatus(reading.Failure);
        ReadCheck->setChecked(false); // runs ReadCheckClick, which stops the timer
        return;
    }
    ReadEdit->setText(reading.Text);
}
