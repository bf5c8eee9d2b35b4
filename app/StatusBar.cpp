#include "StatusBar.h"

#include <QAccessible>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace app {

TStatusBar::TStatusBar(QWidget *parent) : QStatusBar(parent), Panel(new QLabel(this))
{
    Panel->setObjectName(QStringLiteral("Panel"));
    // The bar lays out its own items between margins and beside its size grip;
    // the one panel is none of them but covers the bar from edge to edge (see
    // resizeEvent), with the grip drawn over its right end. The text starts
    // where an item's would. Being outside the layout, a long sentence never
    // widens the window: the panel clips it.
    Panel->setContentsMargins(2, 0, 0, 0);
    Panel->lower();
    // Screen readers find the panel by this name and read the sentence as its text.
    Panel->setAccessibleName(QStringLiteral("Status message"));
}

void TStatusBar::resizeEvent(QResizeEvent *event)
{
    QStatusBar::resizeEvent(event);
    // The vertical place of an item of the bar: 3 pixels from the top, 2 from
    // the bottom.
    Panel->setGeometry(rect().adjusted(0, 3, 0, -2));
}

void TStatusBar::paintEvent(QPaintEvent *event)
{
    QStatusBar::paintEvent(event);
    // The frame the style draws around each panel of a status bar.
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(Panel);
    option.rect = Panel->geometry();
    style()->drawPrimitive(QStyle::PE_FrameStatusBarItem, &option, &painter, Panel);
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
