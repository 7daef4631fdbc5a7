#pragma once

#include <QPlainTextEdit>

// The chat log: plain text only, so received markup shows as typed. It keeps the newest
// ScrollbackLines lines, and no more than ScrollbackCharacters characters, dropping the oldest
// lines first, like a terminal.
class ChatLogEdit : public QPlainTextEdit
{
    Q_OBJECT

public:
    static constexpr int ScrollbackLines = 100000;
    // A line can be a whole chunk, so the line bound alone leaves memory unbounded.
    static constexpr int ScrollbackCharacters = 16 * 1024 * 1024;
    // A line is laid out whole when it arrives, at a cost that grows with its length: the
    // window takes at most this much of a chunk at a time, so that however a long text arrives
    // no line holds its loop for more than a few milliseconds (bench/hostwindow.py).
    static constexpr int LineBytesAtOnce = 32 * 1024;

    explicit ChatLogEdit(QWidget *parent = nullptr);

    // Appends text as a new last line: followed by a line break when the log ends in one (or
    // is empty), else preceded by one. CR, LF and CR LF in it each start a line. The caret
    // goes behind the new text and the view stays on the lines it showed.
    void addLine(const QString &text);
    // Moves the view down by count display lines from wherever it stands.
    void scrollLines(int count);

    // The log hides its selection while it lacks the focus.
    static void hideSelectionWhenInactive(QPalette &palette);

signals:
    // The text addLine appended, its line breaks as LF.
    void lineAdded(const QString &text);

private:
    // Returns how many display lines went from the top.
    int dropOldestBeyondScrollback();
};
