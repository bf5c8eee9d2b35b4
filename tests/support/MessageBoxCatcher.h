// Watches for the application's message boxes while a test runs, records what
// each showed and closes it with its OK button, as a user would.
#pragma once

#include "Application.h"

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

namespace testing {

struct SeenMessageBox {
    QString Title;
    QString Text;
    QMessageBox::Icon Icon;
    QStringList Buttons;
    QString ParentWindowTitle;
};

class MessageBoxCatcher : public QObject {
public:
    MessageBoxCatcher();

    QList<SeenMessageBox> Seen;

private:
    void Look();
    QTimer Poll;
};

// Boilerplate for a suite's main(): the application object is the program's own,
// with its title, so the error report behaves as in the program.
#define OSTREL_TEST_MAIN(TestClass)                                                                                    \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        app::TApplication application(argc, argv);                                                                \
        application.SetTitle(QStringLiteral("OstrelTest"));                                                            \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }

} // namespace testing
