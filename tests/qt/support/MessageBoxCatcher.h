// Watches for the application's message boxes while a test runs, records what
// each showed and closes it with its OK button, as a user would. A box that no
// catcher waits for fails the running test at once (see UnexpectedBoxGuard).
#pragma once

#include "Application.h"

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QStringList>

namespace testing {

struct SeenMessageBox {
    QString Title;
    QString Text;
    // The message as the box presents it to a screen reader: for a label that
    // takes its text as markup, the text it draws (bold gone, entities decoded,
    // an image one object character), not the markup.
    QString Shown;
    QMessageBox::Icon Icon;
    QStringList Buttons;
    QString ParentWindowTitle;
};

// While one lives, the test itself deals with the message boxes that open.
class ExpectMessageBoxes {
public:
    ExpectMessageBoxes() { ++Expecting; }
    ~ExpectMessageBoxes() { --Expecting; }
    ExpectMessageBoxes(const ExpectMessageBoxes &) = delete;
    ExpectMessageBoxes &operator=(const ExpectMessageBoxes &) = delete;

    static bool Now() { return Expecting > 0; }

private:
    static inline int Expecting = 0;
};

class MessageBoxCatcher : public QObject, private ExpectMessageBoxes {
public:
    MessageBoxCatcher();

    QList<SeenMessageBox> Seen;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

// Lives for the whole suite: a message box that opens while no catcher waits
// for one is closed at once and fails the running test, naming its text, so
// an unexpected error report neither blocks the suite nor goes unnoticed.
class UnexpectedBoxGuard : public QObject {
public:
    UnexpectedBoxGuard();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

// Boilerplate for a suite's main(): the application object is the program's own,
// with its title, so the error report behaves as in the program.
#define OSTREL_TEST_MAIN(TestClass)                                                                                    \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        app::TApplication application(argc, argv);                                                                \
        application.SetTitle(QStringLiteral("OstrelTest"));                                                            \
        testing::UnexpectedBoxGuard guard;                                                                             \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }

} // namespace testing
