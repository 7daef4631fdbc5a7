#include "chatlogedit.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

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
}

void ChatLogEdit::addLine(const QString &text)
{
    QString line = text;
    line.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    line.replace(u'\r', u'\n');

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
    emit lineAdded(line);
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
    QTextCursor oldest(log);
    oldest.beginEditBlock();
    oldest.setPosition(block.position(), QTextCursor::KeepAnchor);
    oldest.removeSelectedText();
    oldest.endEditBlock();
    return droppedDisplayLines;
}

void ChatLogEdit::scrollLines(int count)
{
    QScrollBar *bar = verticalScrollBar();
    bar->setValue(bar->value() + count);
}

void ChatLogEdit::hideSelectionWhenInactive(QPalette &palette)
{
    palette.setColor(QPalette::Inactive, QPalette::Highlight, palette.color(QPalette::Base));
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText, palette.color(QPalette::Text));
}
