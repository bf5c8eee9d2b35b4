// Paces a window's repaints to the display's refresh rate.
//
// A control whose text changes on every millisecond tick would otherwise be
// repainted a thousand times a second, which costs most of the CPU and shows
// nothing more: a display shows 60 or so frames a second. The text itself
// changes at once (a screen reader or a test reading it sees the latest); only
// painting waits for the next frame.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QWidget;

namespace app {

class FramePacer : public QObject {
public:
    // Paces the repaints of `window`, a top-level widget; owned by it.
    explicit FramePacer(QWidget *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void PaintDeferred();

    QWidget *Window;
    QElapsedTimer SinceLastFrame;
    QTimer NextFrame;
};

} // namespace app
