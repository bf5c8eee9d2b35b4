// OstrelTest: exercises one USB digital input/output device by hand.
#include "Application.h"
#include "MainUnit.h"

#include <QList>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// Messages Qt gives while the application object opens the display. When the
// platform cannot open one, Qt ends the process with a fatal message and a
// report of many lines; the program says it in one line instead. Otherwise the
// messages are handed on once the display is open.
QList<std::pair<QtMsgType, QString>> StartupMessages;
QtMessageHandler PreviousHandler = nullptr;

void DuringStartup(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtFatalMsg) {
        std::fputs("OstrelTest: no display to open the window on (set DISPLAY, or run it under xvfb-run)\n", stderr);
        std::fflush(nullptr);
        std::_Exit(1);
    }
    StartupMessages.append({type, message});
}

void HandOnStartupMessages()
{
    qInstallMessageHandler(PreviousHandler);
    for (const auto &[type, message] : std::as_const(StartupMessages))
        qt_message_output(type, QMessageLogContext(), message);
    StartupMessages.clear();
}

} // namespace

int main(int, char *argv[])
{
    // The program takes no command line: the application object gets the
    // program's name alone, so Qt's own options (-qwindowtitle, -stylesheet,
    // -platform, ...) change nothing.
    static char name[] = "OstrelTest";
    int argumentCount = 1;
    char *arguments[] = {argv[0] ? argv[0] : name, nullptr};

    PreviousHandler = qInstallMessageHandler(DuringStartup);
    app::TApplication application(argumentCount, arguments);
    HandOnStartupMessages();

    application.SetTitle(QStringLiteral("OstrelTest"));
    TMainForm MainForm;
    MainForm.show();
    return application.exec();
}
