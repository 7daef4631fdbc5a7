#pragma once

#include <QPlainTextEdit>
#include <QTimer>

#include <functional>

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
    // Each line raises a text, a caret and a few scroll-bar events for assistive technology; a
    // screen reader falls behind past a few dozen queued and then drops every event, the
    // announcer's lines included. So the first change after a quiet spell is told as it
    // happens, and those of the next QuietMs are held and told together at its end.
    static constexpr int QuietMs = 500;
    // Of the text a burst inserted, at most this much is told with it: the rest stays readable
    // in the log.
    static constexpr int ToldCharacters = 64 * 1024;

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
    void insertAtEnd(const QString &line);
    // Returns how many display lines went from the top.
    int dropOldestBeyondScrollback();
    void tellOrHold(const std::function<void()> &change);
    void endQuietSpell();
    void tellHeldChanges();
    int endPosition() const;

    QTimer m_quiet;
    bool m_holding = false;
    // While holding: where the text inserted since begins, and how much of the text before it
    // went from the top.
    int m_heldFrom = 0;
    int m_heldRemoved = 0;
};
