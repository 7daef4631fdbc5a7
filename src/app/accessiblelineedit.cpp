/*
 * Supplies Qt's accessibility layer with a replacement interface for line edits. Once
 * installAccessibleLineEdits has registered the factory, Qt calls it with a class name and an
 * object, and a match gets a wrapper around that widget. The wrapper keeps no text, selection or
 * caret of its own: queries read the live widget, and changes go straight back to it. Offsets
 * count QString units from zero, and the end of a range is exclusive.
 */
#include "accessiblelineedit.h"

#include <QAccessibleWidget>
#include <QLineEdit>

namespace {

// A line edit as assistive technology reads it. Qt's own reports an empty attribute run at
// every offset; a screen reader that walks the runs to split the text by language then ends
// one character short, and says "hell selected" of a selected "hello". Here the whole text is
// one run of default attributes; the rest is the line edit's own.
class AccessibleLineEdit : public QAccessibleWidget,
                           public QAccessibleTextInterface,
                           public QAccessibleEditableTextInterface
{
public:
    explicit AccessibleLineEdit(QLineEdit *input)
        : QAccessibleWidget(input, QAccessible::EditableText)
    {
    }

    // The result travels as void *, so the cast to the exact base must happen here: with several
    // bases, each interface sits at its own address within the object.
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = !input()->isReadOnly();
        state.readOnly = input()->isReadOnly();
        state.selectableText = true;
        state.focusable = true;
        return state;
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value)
            return input()->text();
        return QAccessibleWidget::text(kind);
    }

    void setText(QAccessible::Text kind, const QString &text) override
    {
        if (kind == QAccessible::Value)
            input()->setText(text);
        else
            QAccessibleWidget::setText(kind, text);
    }

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        // A line edit has at most one selection, so only index 0 can name one. Other indexes, or
        // no selection, leave both offsets at 0.
        if (selectionIndex != 0 || !input()->hasSelectedText())
            return;
        *startOffset = input()->selectionStart();
        *endOffset = input()->selectionEnd();
    }
    int selectionCount() const override { return input()->hasSelectedText() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override
    {
        setSelection(0, startOffset, endOffset);
    }
    void removeSelection(int selectionIndex) override
    {
        if (selectionIndex == 0)
            input()->deselect();
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        // Callers pass an end offset while QLineEdit wants a length: 1 to 4 becomes start 1,
        // length 3.
        if (selectionIndex == 0)
            input()->setSelection(startOffset, endOffset - startOffset);
    }

    int cursorPosition() const override { return input()->cursorPosition(); }
    void setCursorPosition(int position) override { input()->setCursorPosition(position); }

    QString text(int startOffset, int endOffset) const override
    {
        // A reversed range has to stop here, because mid() takes a length of -1, as from 4 to 3,
        // to mean the rest of the string.
        if (startOffset > endOffset)
            return QString();
        return input()->text().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(input()->text().size()); }

    QRect characterRect(int offset) const override
    {
        // The line edit keeps its scroll offset to itself; the caret, which it keeps in view,
        // tells where the text stands.
        QLineEdit *edit = input();
        // Measure the displayed text, since an echo mode can draw other characters than those
        // stored.
        const QString shown = edit->displayText();
        if (offset < 0 || offset >= shown.size())
            return QRect();
        const QFontMetrics metrics = edit->fontMetrics();
        const int caret = edit->cursorPosition();
        const QRect caretBox = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        // Shift from the caret by the difference of two prefix widths. With the caret after
        // "hello" at x 40, prefixes 36 wide for "hello" and 8 for "h" put the "e" at 40 + 8 - 36 =
        // 12.
        const int left = caretBox.center().x() + metrics.horizontalAdvance(shown.left(offset)) -
                         metrics.horizontalAdvance(shown.left(caret));
        const int width = metrics.horizontalAdvance(shown.mid(offset, 1));
        const QRect local(left, (edit->height() - metrics.height()) / 2, width, metrics.height());
        return QRect(edit->mapToGlobal(local.topLeft()), local.size());
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        return input()->cursorPositionAt(input()->mapFromGlobal(point));
    }
    void scrollToSubstring(int startIndex, int) override { input()->setCursorPosition(startIndex); }

    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        const int count = characterCount();
        // An offset equal to the count is valid, being the caret's place after the last character:
        // in "hello", offset 5 still reports the run 0 to 5.
        if (offset < 0 || offset > count) {
            *startOffset = *endOffset = -1;
            return QString();
        }
        *startOffset = 0;
        *endOffset = count;
        return QString();
    }

    void deleteText(int startOffset, int endOffset) override
    {
        replaceText(startOffset, endOffset, QString());
    }
    void insertText(int offset, const QString &text) override { replaceText(offset, offset, text); }
    // Insertion and deletion both end up here, as an empty range and an empty replacement.
    // Read-only is tested first because setText() on the widget ignores that flag.
    void replaceText(int startOffset, int endOffset, const QString &text) override
    {
        if (input()->isReadOnly())
            return;
        QString replaced = input()->text();
        replaced.replace(startOffset, endOffset - startOffset, text);
        input()->setText(replaced);
        // Must follow setText(), which moves the caret to the end. Replacing 1 to 3 of "hello"
        // with "XYZ" gives "hXYZlo" and caret 4, just after the new text.
        input()->setCursorPosition(int(startOffset + text.size()));
    }

private:
    // The cast is unchecked and relies on the factory to wrap nothing but line edits.
    QLineEdit *input() const { return static_cast<QLineEdit *>(widget()); }
};

QAccessibleInterface *accessibleLineEdit(const QString &key, QObject *object)
{
    // Qt tries an object's class name and then those of its base classes, so subclasses of
    // QLineEdit also arrive under this key. Returning null declines the object and leaves it to
    // other factories.
    if (key != QLatin1String("QLineEdit") || !object)
        return nullptr;
    return new AccessibleLineEdit(static_cast<QLineEdit *>(object));
}

} // namespace

void installAccessibleLineEdits()
{
    // The initialiser of a local static runs once, so repeated calls register the factory a single
    // time.
    static const bool installed = [] {
        QAccessible::installFactory(accessibleLineEdit);
        return true;
    }();
    Q_UNUSED(installed);
}
