#include "MessageBoxCatcher.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace testing {

namespace {

// The message box being shown, or null for any other event.
QMessageBox *BoxShown(QObject *watched, QEvent *event)
{
    return event->type() == QEvent::Show ? qobject_cast<QMessageBox *>(watched) : nullptr;
}

} // namespace

MessageBoxCatcher::MessageBoxCatcher()
{
    QApplication::instance()->installEventFilter(this);
}

bool MessageBoxCatcher::eventFilter(QObject *watched, QEvent *event)
{
    QMessageBox *box = BoxShown(watched, event);
    if (!box)
        return false;
    SeenMessageBox seen{box->windowTitle(), box->text(), {}, box->icon(), {}, {}};
    if (auto *label = box->findChild<QLabel *>(u"qt_msgbox_label"_s))
        if (QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(label))
            seen.Shown = accessible->text(QAccessible::Name);
    for (QAbstractButton *button : box->buttons())
        seen.Buttons << button->text();
    if (QWidget *parent = box->parentWidget())
        seen.ParentWindowTitle = parent->window()->windowTitle();
    Seen << seen;
    // The box is being shown by its own exec(): it closes as soon as its event
    // loop runs, with OK as a user would.
    QTimer::singleShot(0, box, [box] {
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    });
    return false;
}

UnexpectedBoxGuard::UnexpectedBoxGuard()
{
    QApplication::instance()->installEventFilter(this);
}

bool UnexpectedBoxGuard::eventFilter(QObject *watched, QEvent *event)
{
    QMessageBox *box = BoxShown(watched, event);
    if (!box || ExpectMessageBoxes::Now())
        return false;
    QTimer::singleShot(0, box, &QMessageBox::reject);
    const QString failure = u"unexpected message box: "_s + box->windowTitle() + u": "_s + box->text();
    QTest::qFail(qPrintable(failure), __FILE__, __LINE__);
    return false;
}

} // namespace testing
