#include "MessageBoxCatcher.h"

#include <QAbstractButton>
#include <QApplication>

namespace testing {

MessageBoxCatcher::MessageBoxCatcher()
{
    connect(&Poll, &QTimer::timeout, this, &MessageBoxCatcher::Look);
    Poll.start(5);
}

void MessageBoxCatcher::Look()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || !box->isVisible())
        return;
    SeenMessageBox seen{box->windowTitle(), box->text(), box->icon(), {}, {}};
    for (QAbstractButton *button : box->buttons())
        seen.Buttons << button->text();
    if (QWidget *parent = box->parentWidget())
        seen.ParentWindowTitle = parent->window()->windowTitle();
    Seen << seen;
    if (QAbstractButton *ok = box->button(QMessageBox::Ok))
        ok->click();
    else
        box->reject();
}

} // namespace testing
