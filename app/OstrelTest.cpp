// OstrelTest: exercises one USB digital input/output device by hand.
#include "Application.h"
#include "MainUnit.h"

#include <QFileInfo>
#include <cstdio>
#include <cstdlib>

namespace {

// Qt aborts with a long report when it finds no display; say it in one line.
bool DisplayAvailable()
{
    if (std::getenv("QT_QPA_PLATFORM") || std::getenv("WAYLAND_DISPLAY"))
        return true;
    const char *display = std::getenv("DISPLAY");
    if (!display || !*display)
        return false;
    // A local display ":N" or ":N.S" listens on /tmp/.X11-unix/XN; other forms
    // (host:N, launchd paths) are left to the platform to try.
    if (display[0] != ':')
        return true;
    const QString number = QString::fromLocal8Bit(display + 1).section(u'.', 0, 0);
    return QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X") + number);
}

} // namespace

int main(int argc, char *argv[])
{
    if (!DisplayAvailable()) {
        std::fputs("OstrelTest: no display to open the window on (set DISPLAY, or run it under xvfb-run)\n", stderr);
        return 1;
    }
    app::TApplication application(argc, argv);
    application.SetTitle(QStringLiteral("OstrelTest"));
    TMainForm MainForm;
    MainForm.show();
    return application.exec();
}
