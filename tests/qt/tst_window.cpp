// The main window as created: its form description, first state, status line,
// resizing, and the application's report of an error that escapes a handler.
#include "Application.h"
#include "Exceptions.h"
#include "FormFixture.h"
#include "MessageBoxCatcher.h"
#include "StatusBar.h"
#include "Timer.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSizeGrip>
#include <QTest>

using namespace Qt::StringLiterals;

using testing::FormFixture;
using testing::MessageBoxCatcher;

class WindowTest : public QObject {
    Q_OBJECT

    FormFixture Fixture;

    // The one panel runs from the bar's left edge to its right edge; the size
    // grip, where there is one, is drawn over the panel's end.
    static void VerifyThePanelSpansTheBar(app::TStatusBar *status)
    {
        QTest::qWait(0); // the bar lays out what a resize changed
        auto *panel = status->findChild<QLabel *>(QStringLiteral("Panel"));
        QVERIFY(panel);
        QVERIFY(panel->isVisible());
        const QRect place(panel->mapTo(status, QPoint(0, 0)), panel->size());
        QVERIFY2(place.left() == 0 && place.right() == status->width() - 1,
                 qPrintable(QStringLiteral("the panel spans x %1 to %2 of a bar %3 wide")
                                .arg(place.left()).arg(place.right()).arg(status->width())));
        QVERIFY2(place.top() >= 0 && place.bottom() < status->height() && place.height() >= panel->fontMetrics().height(),
                 qPrintable(QStringLiteral("the panel spans y %1 to %2 of a bar %3 high")
                                .arg(place.top()).arg(place.bottom()).arg(status->height())));
        if (auto *grip = status->findChild<QSizeGrip *>()) {
            QWidgetList children;
            for (QObject *child : status->children())
                if (child->isWidgetType())
                    children << static_cast<QWidget *>(child);
            QVERIFY2(children.indexOf(grip) > children.indexOf(panel), "the size grip is drawn over the panel");
        }
    }

private slots:
    void init() { Fixture.Open(); }
    void cleanup() { Fixture.Close(); }

    void theWindowIsCaptionedMainFormWithA249By153ClientArea()
    {
        QCOMPARE(Fixture.Form().windowTitle(), QStringLiteral("MainForm"));
        QCOMPARE(Fixture.Form().size(), QSize(249, 153));
        QCOMPARE(app::TApplication::Title(), QStringLiteral("OstrelTest"));
    }

    void everyControlSitsInItsGridCell_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("caption");
        QTest::newRow("Link button") << "LinkButton" << QRect(8, 8, 73, 25) << "Link";
        QTest::newRow("Unlink button") << "UnlinkButton" << QRect(88, 8, 73, 25) << "Unlink";
        QTest::newRow("Detect button") << "DetectButton" << QRect(8, 40, 73, 25) << "Detect";
        QTest::newRow("detected index") << "DetectLabel" << QRect(88, 40, 73, 25) << "";
        QTest::newRow("read value") << "ReadEdit" << QRect(8, 72, 73, 25) << "";
        QTest::newRow("Read button") << "ReadButton" << QRect(88, 72, 73, 25) << "Read";
        QTest::newRow("Read box") << "ReadCheck" << QRect(168, 72, 73, 25) << "Read";
        QTest::newRow("value to write") << "WriteEdit" << QRect(8, 104, 73, 25) << "0000";
        QTest::newRow("Write button") << "WriteButton" << QRect(88, 104, 73, 25) << "Write";
    }
    void everyControlSitsInItsGridCell()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, caption);
        auto *control = Fixture.Form().findChild<QWidget *>(name);
        QVERIFY(control);
        QVERIFY(control->isVisible());
        QCOMPARE(QRect(control->mapTo(&Fixture.Form(), QPoint(0, 0)), control->size()), geometry);
        QCOMPARE(control->property("text").toString(), caption);
    }

    void theMembersAreTheFormsControls()
    {
        TMainForm &form = Fixture.Form();
        const QList<QObject *> members{form.LinkButton, form.UnlinkButton, form.DetectButton, form.DetectLabel,
                                       form.ReadEdit,   form.ReadButton,   form.ReadCheck,    form.ReadTime,
                                       form.WriteEdit,  form.WriteButton,  form.MainStatus};
        const QStringList names{"LinkButton", "UnlinkButton", "DetectButton", "DetectLabel",
                                "ReadEdit",   "ReadButton",   "ReadCheck",    "ReadTime",
                                "WriteEdit",  "WriteButton",  "MainStatus"};
        for (qsizetype i = 0; i < members.size(); ++i)
            QCOMPARE(members[i]->objectName(), names[i]);
    }

    void tabOrderRunsRowByRow()
    {
        QStringList order;
        QWidget *widget = Fixture.Form().LinkButton;
        do {
            if (widget->focusPolicy() & Qt::TabFocus)
                order << widget->objectName();
            widget = widget->nextInFocusChain();
        } while (widget != Fixture.Form().LinkButton);
        QCOMPARE(order, QStringList({"LinkButton", "UnlinkButton", "DetectButton", "ReadEdit", "ReadButton",
                                     "ReadCheck", "WriteEdit", "WriteButton"}));
    }

    void theWindowStartsEmptyAndUnlinked()
    {
        TMainForm &form = Fixture.Form();
        QCOMPARE(Fixture.Status(), QString());
        QCOMPARE(form.DetectLabel->text(), QString());
        QCOMPARE(form.ReadEdit->text(), QString());
        QVERIFY(!form.ReadEdit->isReadOnly());
        QCOMPARE(form.WriteEdit->text(), QStringLiteral("0000"));
        QVERIFY(!form.ReadCheck->isChecked());
        QVERIFY(!form.ReadTime->Enabled());
        QCOMPARE(form.ReadTime->Interval(), 1);
        QVERIFY(testing::LinkIsEmpty());
        QCOMPARE(DeviceIndex, device::NoDevice);
        QCOMPARE(form.DetectLabel->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    }

    void theFontIsMsSansSerifElevenPixelsHigh()
    {
        const QFont font = Fixture.Form().LinkButton->font();
        QCOMPARE(font.family(), QStringLiteral("MS Sans Serif"));
        QCOMPARE(font.pixelSize(), 11);
        QCOMPARE(Fixture.Form().WriteEdit->font().pixelSize(), 11);
    }

    void theWindowOpensCentredOnItsScreen()
    {
        TMainForm &form = Fixture.Form();
        const QPoint offset = form.frameGeometry().center() - form.screen()->availableGeometry().center();
        QVERIFY2(qAbs(offset.x()) <= 2 && qAbs(offset.y()) <= 2, qPrintable(QStringLiteral("off centre by %1,%2").arg(offset.x()).arg(offset.y())));
    }

    void theStatusLineIsOnePanelAlongTheBottom()
    {
        app::TStatusBar *status = Fixture.Form().MainStatus;
        QCOMPARE(QRect(status->mapTo(&Fixture.Form(), QPoint(0, 0)), status->size()), QRect(0, 134, 249, 19));
        VerifyThePanelSpansTheBar(status);
    }

    void resizingMovesTheStatusLineAndLeavesTheGrid()
    {
        TMainForm &form = Fixture.Form();
        form.resize(420, 300);
        QTRY_COMPARE(form.size(), QSize(420, 300));
        QCOMPARE(form.MainStatus->geometry().bottom(), 299);
        QCOMPARE(form.MainStatus->width(), 420);
        VerifyThePanelSpansTheBar(form.MainStatus);
        QCOMPARE(form.WriteButton->mapTo(&form, QPoint(0, 0)), QPoint(88, 104));
        QCOMPARE(form.ReadCheck->mapTo(&form, QPoint(0, 0)), QPoint(168, 72));
    }

    void onlyTheLastCommandsSentenceRemains()
    {
        Fixture.Unlink();
        QCOMPARE(Fixture.Status(), QStringLiteral("Unlinked."));
        Fixture.Detect();
        QCOMPARE(Fixture.Status(), QStringLiteral("Not linked, can't detect."));
    }

    void aLongSentenceIsClippedByTheWindowNotWideningIt()
    {
        TMainForm &form = Fixture.Form();
        form.resize(120, 153);
        QTRY_COMPARE(form.width(), 120);
        form.MainStatus->SetPanelText(QStringLiteral("Failed to get proc addresses."));
        QTest::qWait(0);
        QCOMPARE(form.width(), 120);
    }

    void theErrorReportAppendsAFullStopWhenTheLastCharacterSortsAfterIt_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "'$x' is not a valid integer value" << "'$x' is not a valid integer value.";
        QTest::newRow("already a full stop") << "Done." << "Done.";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("ends in a sign before the full stop") << "Stop!" << "Stop!";
        QTest::newRow("ends in a quote") << "'$'" << "'$'";
        QTest::newRow("ends in a slash") << "a/" << "a/.";
        QTest::newRow("ends in a digit") << "code 7" << "code 7.";
        QTest::newRow("ends beyond ASCII") << QString::fromUtf8("caf\u00e9") << QString::fromUtf8("caf\u00e9.");
    }
    void theErrorReportAppendsAFullStopWhenTheLastCharacterSortsAfterIt()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(app::TApplication::ReportText(message), shown);
    }

    void anErrorEscapingAHandlerIsReportedAndTheWindowGoesOn()
    {
        QPushButton failing(QStringLiteral("Fail"), &Fixture.Form());
        failing.setGeometry(168, 8, 73, 25);
        failing.show();
        connect(&failing, &QPushButton::clicked, &Fixture.Form(), app::Reporting([] {
                    throw core::EConvertError("'$zz' is not a valid integer value");
                }));
        Fixture.Unlink();

        MessageBoxCatcher boxes;
        Fixture.Click(&failing);
        QCOMPARE(boxes.Seen.size(), 1);
        const testing::SeenMessageBox &box = boxes.Seen.front();
        QCOMPARE(box.Title, QStringLiteral("OstrelTest"));
        QCOMPARE(box.Text, QStringLiteral("'$zz' is not a valid integer value."));
        QCOMPARE(box.Icon, QMessageBox::Critical);
        QCOMPARE(box.Buttons.size(), 1);
        QCOMPARE(Fixture.Status(), QStringLiteral("Unlinked."));

        Fixture.Detect();
        QCOMPARE(Fixture.Status(), QStringLiteral("Not linked, can't detect."));
        Fixture.Click(&failing);
        QCOMPARE(boxes.Seen.size(), 2);
    }

    void anErrorEscapingAnyEventIsReportedByTheApplicationObject()
    {
        struct Throwing : QObject {
            bool event(QEvent *event) override
            {
                if (event->type() == QEvent::User)
                    throw core::EOutOfResources("Not enough timers available");
                return QObject::event(event);
            }
        } receiver;
        MessageBoxCatcher boxes;
        QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
        QTRY_COMPARE(boxes.Seen.size(), 1);
        QCOMPARE(boxes.Seen.front().Text, QStringLiteral("Not enough timers available."));
        Fixture.Unlink();
        QCOMPARE(Fixture.Status(), QStringLiteral("Unlinked."));
    }
};

OSTREL_TEST_MAIN(WindowTest)
#include "tst_window.moc"
