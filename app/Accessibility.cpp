#include "Accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QLabel>
#include <QStyle>

namespace app {

namespace {

// A plain-text label with a fixed accessible name. The name says what the
// label is ("Detected device index"), the text interface what it shows ("0").
class NamedLabelAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit NamedLabelAccessible(QLabel *label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        return state;
    }

    QString text(QAccessible::Text type) const override { return QAccessibleWidget::text(type); }

    QString text(int startOffset, int endOffset) const override
    {
        return Shown().mid(startOffset, endOffset - startOffset);
    }

    int characterCount() const override { return int(Shown().size()); }

    // Where the character is drawn, in screen coordinates: the one line of text
    // placed in the label's contents by its alignment, as QLabel draws it.
    QRect characterRect(int offset) const override
    {
        const QString shown = Shown();
        if (offset < 0 || offset >= shown.size())
            return {};
        const QLabel *label = Label();
        const QFontMetrics metrics(label->font());
        const int margin = label->margin();
        const QRect area = label->contentsRect().adjusted(margin, margin, -margin, -margin);
        const QRect line = QStyle::alignedRect(label->layoutDirection(),
            QStyle::visualAlignment(label->layoutDirection(), label->alignment()),
            QSize(metrics.horizontalAdvance(shown), metrics.height()), area);
        const QPoint topLeft(line.left() + metrics.horizontalAdvance(shown.left(offset)), line.top());
        return QRect(label->mapToGlobal(topLeft), QSize(metrics.horizontalAdvance(shown.at(offset)), line.height()));
    }

    int offsetAtPoint(const QPoint &point) const override
    {
        for (int offset = 0; offset < characterCount(); ++offset) {
            if (characterRect(offset).contains(point))
                return offset;
        }
        return -1;
    }

    // Read-only, no selection and no caret.
    void selection(int, int *startOffset, int *endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    void scrollToSubstring(int, int) override {}

    QString attributes(int, int *startOffset, int *endOffset) const override
    {
        *startOffset = 0;
        *endOffset = characterCount();
        return {};
    }

private:
    QLabel *Label() const { return static_cast<QLabel *>(widget()); }
    QString Shown() const { return Label()->text(); }
};

QAccessibleInterface *LabelFactory(const QString &, QObject *object)
{
    // Asked once per object, when a client first looks at it: the .ui form and
    // the status bar set their names right after creating the labels.
    auto *label = qobject_cast<QLabel *>(object);
    if (label && !label->accessibleName().isEmpty() && label->textFormat() != Qt::RichText)
        return new NamedLabelAccessible(label);
    return nullptr;
}

} // namespace

void InstallAccessibility()
{
    QAccessible::installFactory(LabelFactory);
}

} // namespace app
