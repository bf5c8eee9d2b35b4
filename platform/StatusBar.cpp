#include "StatusBar.h"

#include <QLabel>

namespace platform {

TStatusBar::TStatusBar(QWidget *parent) : QStatusBar(parent), Panel(new QLabel(this))
{
    Panel->setObjectName(QStringLiteral("Panel"));
    // A permanent widget is never hidden by temporary messages; stretch 1 makes
    // the one panel run to the right edge, and a minimum width of zero lets a
    // long sentence be clipped by the window instead of widening it.
    Panel->setMinimumWidth(0);
    Panel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    addPermanentWidget(Panel, 1);
}

QString TStatusBar::PanelText() const
{
    return Panel->text();
}

void TStatusBar::SetPanelText(const QString &text)
{
    Panel->setText(text);
}

} // namespace platform
