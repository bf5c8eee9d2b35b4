#include "MessageBoxCatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

using namespace Qt::StringLiterals;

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

UnexpectedBoxGuard::UnexpectedBoxGuard()
{
    QApplication::instance()->installEventFilter(this);
}

bool UnexpectedBoxGuard::eventFilter(QObject *watched, QEvent *event)
{
    auto *box = qobject_cast<QMessageBox *>(watched);
    if (event->type() != QEvent::Show || !box || ExpectMessageBoxes::Now())
        return false;
    // The box is being shown by its own exec(): closing it now would be undone
    // by the show, so it closes as soon as its event loop runs.
    QTimer::singleShot(0, box, &QMessageBox::reject);
    const QString failure = u"unexpected message box: "_s + box->windowTitle() + u": "_s + box->text();
    QTest::qFail(qPrintable(failure), __FILE__, __LINE__);
    return false;
}

} // namespace testing
