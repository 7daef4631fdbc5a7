#include "chatlogedit.h"

#include "heldaccessibilityevents.h"

#include <QAccessible>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include <algorithm>

namespace {

// Two empty lines, a line holding one space, three empty lines; the caret on the seventh.
constexpr char16_t initialText[] = u"\n\n \n\n\n\n";

} // namespace

ChatLogEdit::ChatLogEdit(QWidget *parent) : QPlainTextEdit(parent)
{
    setFrameStyle(QFrame::NoFrame);
    // A line is laid out whole when it arrives. Breaking at word boundaries looks ahead to the
    // next break opportunity for every display line, which in text without one is quadratic in
    // the line's length; breaking anywhere and skipping optional shaping keep it linear.
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAnywhere);
    QFont unshaped;
    unshaped.setStyleStrategy(QFont::PreferNoShaping);
    setFont(unshaped);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(true);
    setUndoRedoEnabled(false);
    document()->setDocumentMargin(0);

    QPalette look = palette();
    hideSelectionWhenInactive(look);
    setPalette(look);

    setPlainText(QString::fromUtf16(initialText));
    moveCursor(QTextCursor::End);

    m_quiet.setSingleShot(true);
    m_quiet.setInterval(QuietMs);
    connect(&m_quiet, &QTimer::timeout, this, &ChatLogEdit::endQuietSpell);
}

void ChatLogEdit::addLine(const QString &text)
{
    QString line = text;
    line.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    line.replace(u'\r', u'\n');
    tellOrHold([&] { insertAtEnd(line); });
    emit lineAdded(line);
}

void ChatLogEdit::insertAtEnd(const QString &line)
{
    QScrollBar *bar = verticalScrollBar();
    const int view = bar->value();
    const bool endsInBreak = document()->lastBlock().length() <= 1;
    // A cursor moving lays out the line it stands on: start from the last, never the first.
    QTextCursor cursor(document()->lastBlock());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(endsInBreak ? line + u'\n' : u'\n' + line);
    const int dropped = dropOldestBeyondScrollback();
    setTextCursor(cursor);
    // The view stays on the lines it showed; when those were dropped, it goes to the newest.
    bar->setValue(view >= dropped ? view - dropped : bar->maximum());
}

int ChatLogEdit::dropOldestBeyondScrollback()
{
    QTextDocument *log = document();
    int excessCharacters = log->characterCount() - ScrollbackCharacters;
    // One more block than lines: the empty line behind the last break.
    int excessLines = log->blockCount() - (ScrollbackLines + 1);
    if (excessCharacters <= 0 && excessLines <= 0)
        return 0;
    // Whole lines go, oldest first; the newest line and the caret's empty one always stay.
    int droppedDisplayLines = 0;
    QTextBlock block = log->firstBlock();
    while ((excessCharacters > 0 || excessLines > 0) && block.next().next().isValid()) {
        excessCharacters -= block.length();
        --excessLines;
        droppedDisplayLines += block.lineCount();
        block = block.next();
    }
    // In an edit block the cursor does not place itself on the new first line, which would
    // lay out that whole line at once.
    const int removed = block.position();
    QTextCursor oldest(log);
    oldest.beginEditBlock();
    oldest.setPosition(removed, QTextCursor::KeepAnchor);
    oldest.removeSelectedText();
    oldest.endEditBlock();
    if (m_holding) {
        // Text held back that went too is told neither way.
        const int removedBefore = std::min(removed, m_heldFrom);
        m_heldRemoved += removedBefore;
        m_heldFrom -= removedBefore;
    }
    return droppedDisplayLines;
}

void ChatLogEdit::scrollLines(int count)
{
    QScrollBar *bar = verticalScrollBar();
    tellOrHold([bar, count] { bar->setValue(bar->value() + count); });
}

void ChatLogEdit::tellOrHold(const std::function<void()> &change)
{
    if (!QAccessible::isActive()) {
        change();
        return;
    }
    if (!m_quiet.isActive()) {
        m_quiet.start();
        change();
        return;
    }
    if (!m_holding) {
        m_holding = true;
        m_heldFrom = endPosition();
        m_heldRemoved = 0;
    }
    const HeldAccessibilityEvents held(this);
    change();
}

void ChatLogEdit::endQuietSpell()
{
    if (!m_holding)
        return;
    m_holding = false;
    if (QAccessible::isActive())
        tellHeldChanges();
    // What is told now starts another spell: a burst goes on being told once a spell.
    m_quiet.start();
}

void ChatLogEdit::tellHeldChanges()
{
    // Qt tells removed text by its length alone, as blanks; so do we.
    if (m_heldRemoved > 0) {
        QAccessibleTextRemoveEvent removed(this, 0, QString(m_heldRemoved, u' '));
        QAccessible::updateAccessibility(&removed);
    }
    const int end = endPosition();
    const int from = std::max(m_heldFrom, end - ToldCharacters);
    if (from < end) {
        QTextCursor inserted(document());
        inserted.setPosition(from);
        inserted.setPosition(end, QTextCursor::KeepAnchor);
        QAccessibleTextInsertEvent told(this, from, inserted.selectedText());
        QAccessible::updateAccessibility(&told);
    }
    QAccessibleTextCursorEvent caret(this, textCursor().position());
    QAccessible::updateAccessibility(&caret);
    QAccessibleValueChangeEvent scrolled(verticalScrollBar(), verticalScrollBar()->value());
    QAccessible::updateAccessibility(&scrolled);
}

int ChatLogEdit::endPosition() const
{
    // The document counts the paragraph end behind its last line.
    return document()->characterCount() - 1;
}

void ChatLogEdit::hideSelectionWhenInactive(QPalette &palette)
{
    palette.setColor(QPalette::Inactive, QPalette::Highlight, palette.color(QPalette::Base));
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText, palette.color(QPalette::Text));
}
