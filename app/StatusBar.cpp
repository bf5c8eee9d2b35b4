#include "StatusBar.h"

#include <QAccessible>
#include <QLabel>

namespace app {

TStatusBar::TStatusBar(QWidget *parent) : QStatusBar(parent), Panel(new QLabel(this))
{
    Panel->setObjectName(QStringLiteral("Panel"));
    // A permanent widget is never hidden by temporary messages; stretch 1 makes
    // the one panel run to the right edge, and a minimum width of zero lets a
    // long sentence be clipped by the window instead of widening it.
    Panel->setMinimumWidth(0);
    Panel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    addPermanentWidget(Panel, 1);
    // Screen readers find the panel by this name and read the sentence as its text.
    Panel->setAccessibleName(QStringLiteral("Status message"));
}

QString TStatusBar::PanelText() const
{
    return Panel->text();
}

void TStatusBar::SetPanelText(const QString &text)
{
    const QString previous = Panel->text();
    Panel->setText(text);
    // A label with an accessible name of its own announces no change; tell
    // screen readers that the sentence was replaced.
    if (QAccessible::isActive() && previous != text) {
        QAccessibleTextUpdateEvent event(Panel, 0, previous, text);
        QAccessible::updateAccessibility(&event);
    }
}

} // namespace app
