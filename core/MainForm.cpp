#include "MainForm.h"

#include "Conversion.h"
#include "DeviceFault.h"
#include "DeviceLink.h"

namespace core {

void LinkButtonClick(Form &form)
{
    ReleaseLibrary();
    ForgetDevice();
    form.SetDetectLabel("");

    const LinkOutcome linked = LoadAndBind();
    if (linked.Result == LinkResult::ExportsMissing)
        form.ClickUnlinkButton(); // releases the library and shows "Unlinked."
    form.ShowStatus(linked.Sentence);
}

void UnlinkButtonClick(Form &form)
{
    ForgetDevice();
    form.SetDetectLabel("");
    ReleaseLibrary();
    form.ShowStatus("Unlinked.");
}

void DetectButtonClick(Form &form)
{
    if (auto refusal = DetectRefusal()) {
        form.ShowStatus(*refusal);
        return;
    }
    form.SetDetectLabel("");

    const Outcome detected = DetectDevice();
    if (detected.Succeeded)
        form.SetDetectLabel(Decimal(DeviceIndex));
    form.ShowStatus(detected.Sentence);
}

void ReadButtonClick(Form &form)
{
    const PortReading reading = ReadPort();
    if (reading.Succeeded)
        form.SetReadEdit(PortText(reading.Words));
    form.ShowStatus(reading.Sentence);
}

void WriteButtonClick(Form &form)
{
    if (auto refusal = WriteRefusal()) {
        form.ShowStatus(*refusal);
        return;
    }
    // A text that is not a hexadecimal number throws here: nothing is sent and
    // the status line keeps its text.
    const std::uint16_t word = WordToWrite(form.WriteEditText());

    form.ShowStatus(WritePort(word).Sentence);
}

void ReadCheckClick(Form &form)
{
    form.SetReadTimeEnabled(form.ReadCheckChecked());
}

void ReadTimeTimer(Form &form)
{
    PortReading reading;
    try {
        reading = ReadPort();
    } catch (const platform::EExternal &) {
        // The library faulted: polling stops before the report shows the fault,
        // so one fault gives one report.
        form.SetReadCheckChecked(false);
        throw;
    }
    if (!reading.Succeeded) {
        form.ShowStatus(reading.Sentence);
        form.SetReadCheckChecked(false); // runs ReadCheckClick, which stops the timer
        return;
    }
    form.SetPolledReadEdit(PortText(reading.Words));
}

} // namespace core
