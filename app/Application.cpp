#include "Application.h"

#include "Accessibility.h"

#include <QMessageBox>

namespace app {

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    InstallAccessibility();
}

void TApplication::SetTitle(const QString &title)
{
    // The application name becomes the window class (WM_CLASS) and the task-bar
    // entry. The display name is not set: Qt would append it to every window
    // caption, and captions are the form's own.
    setApplicationName(title);
}

QString TApplication::Title()
{
    return applicationName();
}

QString TApplication::ReportText(const QString &message)
{
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}

void TApplication::ShowException(const std::exception &error)
{
    const QString message = QString::fromUtf8(error.what());
    QMessageBox box(QMessageBox::Critical, Title(), QString(), QMessageBox::Ok, QApplication::activeWindow());
    // The message carries what the user typed: shown as typed, never as markup
    // (no bold, no entities, no images loaded from a path in it).
    box.setTextFormat(Qt::PlainText);
    box.setText(ReportText(message));
    box.exec();
}

bool TApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &error) {
        ShowException(error);
        return true;
    }
}

} // namespace app
