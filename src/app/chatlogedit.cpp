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
    // One more block than lines: the empty line behind the last break, where the caret stands.
    setMaximumBlockCount(ScrollbackLines + 1);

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
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(endsInBreak ? line + u'\n' : u'\n' + line);
    dropOldestBeyondScrollback();
    setTextCursor(cursor);
    bar->setValue(view);
}

void ChatLogEdit::dropOldestBeyondScrollback()
{
    QTextDocument *log = document();
    int excess = log->characterCount() - ScrollbackCharacters;
    if (excess <= 0)
        return;
    // Whole lines go, oldest first; the newest line and the caret's empty one always stay.
    QTextBlock block = log->firstBlock();
    while (excess > 0 && block.next().isValid() && block.next().next().isValid()) {
        excess -= block.length();
        block = block.next();
    }
    QTextCursor oldest(log);
    oldest.setPosition(block.position(), QTextCursor::KeepAnchor);
    oldest.removeSelectedText();
}

void ChatLogEdit::scrollLines(int count)
{
    QScrollBar *bar = verticalScrollBar();
    bar->setValue(bar->value() + count);
}

QStringList ChatLogEdit::lines() const
{
    return toPlainText().split(u'\n');
}

void ChatLogEdit::hideSelectionWhenInactive(QPalette &palette)
{
    palette.setColor(QPalette::Inactive, QPalette::Highlight, palette.color(QPalette::Base));
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText, palette.color(QPalette::Text));
}
