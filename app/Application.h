// The application object: title, and the default report of an error that
// escapes an event handler.
#pragma once

#include <QApplication>
#include <QString>
#include <exception>
#include <utility>

namespace app {

class TApplication : public QApplication {
public:
    TApplication(int &argc, char **argv);

    // The application's title: names the application (task-bar entry, window
    // class) and captions the error report. Window captions are left alone.
    static void SetTitle(const QString &title);
    static QString Title();

    // Shows the error report for an exception: a critical message box captioned
    // with the title, with the message and a single OK button. Returns when the
    // box is closed.
    static void ShowException(const std::exception &error);

    // Catches what escapes the dispatch of an event, reports it and lets the
    // message loop go on.
    bool notify(QObject *receiver, QEvent *event) override;

    // The text the report shows: the message, with a full stop appended when it
    // is not empty and its last character sorts after ".".
    static QString ReportText(const QString &message);
};

// Wraps an event handler for connection to a signal (whose arguments it
// ignores), so that an exception leaving the handler is reported by the
// application object right where the handler was dispatched. Qt's widget code is
// not built to be unwound through, so the exception never travels further.
template <typename Handler>
auto Reporting(Handler handler)
{
    return [handler = std::move(handler)](auto &&...) {
        try {
            handler();
        } catch (const std::exception &error) {
            TApplication::ShowException(error);
        }
    };
}

} // namespace app
