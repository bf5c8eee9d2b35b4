// A timer that ticks on the GUI thread through the event loop at a true
// millisecond cadence.
//
// A periodic kernel timer (timerfd) keeps the schedule, so a late tick does not
// push the next one back as a rescheduled single-shot wait would; expirations
// missed while a handler ran are collapsed into one tick.
#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;

namespace app {

class TTimer : public QObject {
    Q_OBJECT

public:
    explicit TTimer(QObject *parent = nullptr);
    ~TTimer() override;

    int Interval() const { return IntervalMs; }
    // Takes effect the next time the timer is enabled.
    void SetInterval(int milliseconds);

    bool Enabled() const { return IsEnabled; }
    // Enabling starts ticks every Interval milliseconds, disabling stops them;
    // setting the state the timer already has does nothing. Throws
    // EOutOfResources ("Not enough timers available") when the system cannot
    // supply a timer; the timer then stays disabled.
    void SetEnabled(bool enabled);

signals:
    void Timer();

private:
    void Start();
    void Stop();
    void Expired();

    int IntervalMs = 1000;
    bool IsEnabled = false;
    int TimerFd = -1;
    std::unique_ptr<QSocketNotifier> Notifier;
};

} // namespace app
