#include "FramePacer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QScreen>
#include <QWidget>

namespace app {
namespace {

qint64 FramePeriodNs(const QWidget *window)
{
    const QScreen *screen = window->screen();
    const qreal rate = screen && screen->refreshRate() > 1 ? screen->refreshRate() : 60.0;
    return qint64(1e9 / rate);
}

} // namespace

FramePacer::FramePacer(QWidget *window) : QObject(window), Window(window)
{
    NextFrame.setSingleShot(true);
    NextFrame.setTimerType(Qt::PreciseTimer);
    connect(&NextFrame, &QTimer::timeout, this, &FramePacer::PaintDeferred);
    window->installEventFilter(this);
}

// The window asks to be repainted by posting itself an update request, and asks
// no more until that request has been handled. A request that comes less than a
// frame after the last repaint is held back, so the changes collect, and is sent
// again when the frame is due.
bool FramePacer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != Window || event->type() != QEvent::UpdateRequest)
        return false;
    const qint64 untilDue = SinceLastFrame.isValid() ? FramePeriodNs(Window) - SinceLastFrame.nsecsElapsed() : 0;
    if (untilDue > 0) {
        if (!NextFrame.isActive())
            NextFrame.start(int(untilDue / 1'000'000) + 1);
        return true;
    }
    SinceLastFrame.start();
    return false;
}

void FramePacer::PaintDeferred()
{
    QCoreApplication::postEvent(Window, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
}

} // namespace app
