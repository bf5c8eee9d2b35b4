#include "PacedText.h"

#include <QLineEdit>
#include <QScreen>

namespace app {

qint64 FramePeriodNs(const QWidget *widget)
{
    const QScreen *screen = widget->screen();
    const qreal rate = screen && screen->refreshRate() > 1 ? screen->refreshRate() : 60.0;
    return qint64(1e9 / rate);
}

PacedText::PacedText(QLineEdit *edit) : QObject(edit), Edit(edit)
{
    NextFrame.setSingleShot(true);
    NextFrame.setTimerType(Qt::PreciseTimer);
    connect(&NextFrame, &QTimer::timeout, this, &PacedText::FrameDue);
}

void PacedText::SetNow(const QString &text)
{
    NextFrame.stop();
    if (Edit->text() != text) {
        Edit->setText(text);
        SinceChange.start();
    }
}

void PacedText::SetPaced(const QString &text)
{
    if (NextFrame.isActive()) {
        Pending = text; // the frame already waited for shows the latest
        return;
    }
    if (text == Edit->text())
        return; // nothing to change, and nothing waits
    Pending = text;
    FrameDue();
}

void PacedText::Flush()
{
    // A text waits exactly while the frame timer runs.
    if (NextFrame.isActive()) {
        NextFrame.stop();
        ShowPending();
    }
}

// Shows the waiting text once a frame has passed since the last change, or
// waits for that. The timer waits whole milliseconds and may wake a little
// early; the clock decides, so two changes are always at least a frame apart.
void PacedText::FrameDue()
{
    const qint64 untilDue = UntilDue();
    if (untilDue > 0)
        WaitForFrame(untilDue);
    else
        ShowPending();
}

void PacedText::ShowPending()
{
    if (Edit->text() != Pending) {
        Edit->setText(Pending);
        SinceChange.start();
    }
}

qint64 PacedText::UntilDue() const
{
    if (!SinceChange.isValid())
        return 0;
    return FramePeriodNs(Edit) - SinceChange.nsecsElapsed();
}

void PacedText::WaitForFrame(qint64 untilDue)
{
    NextFrame.start(int((untilDue + 999'999) / 1'000'000));
}

} // namespace app
