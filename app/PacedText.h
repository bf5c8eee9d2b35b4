// Shows a text that may change far faster than a display can show it, such as
// a reading taken every millisecond, in a line edit.
//
// Every change of a line edit's text is laid out, announced to assistive
// technology (a screen reader receives a deletion and an insertion) and
// repainted. A display shows 60 or so frames a second, so changing the text on
// each of a thousand readings a second shows nothing more, costs most of the
// program's time and floods a screen reader with events it cannot follow. Paced
// text keeps only the latest text offered and puts it in the edit at most once
// per display frame, and only when it differs from what the edit shows; a text
// waits at most one frame.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class QLineEdit;
class QWidget;

namespace app {

// The display frame of the screen `widget` is on, in nanoseconds (60 Hz when
// the screen does not say).
qint64 FramePeriodNs(const QWidget *widget);

class PacedText : public QObject {
public:
    // Paces the text of `edit`; owned by it.
    explicit PacedText(QLineEdit *edit);

    // Shows `text` at once; a text still waiting for its frame is dropped.
    void SetNow(const QString &text);
    // Offers `text` as the latest: shown at once when a frame has passed since
    // the edit last changed, otherwise with the next frame unless a later text
    // replaces it first.
    void SetPaced(const QString &text);
    // Shows the text waiting for its frame, if any, at once.
    void Flush();

private:
    void FrameDue();
    void ShowPending();
    // Nanoseconds until a frame has passed since the last change; 0 or less: now.
    qint64 UntilDue() const;
    void WaitForFrame(qint64 untilDue);

    QLineEdit *Edit;
    QString Pending; // the text waiting while NextFrame runs
    QElapsedTimer SinceChange; // since the edit's text last changed
    QTimer NextFrame;
};

} // namespace app
