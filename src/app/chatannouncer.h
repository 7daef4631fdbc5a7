#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

class QWidget;

// Tells assistive technology what a sighted player notices without looking: each line that
// arrives in the chat log, and the caption the window takes. Each announcement is a
// notification object of its own, shown once with the text as its name; a screen reader speaks
// it after what it is saying, without moving the focus.
class ChatAnnouncer : public QObject
{
    Q_OBJECT

public:
    // More lines than this in one second are told as one count at the end of that second, so
    // a flood does not queue minutes of speech.
    static constexpr int LinesPerSecond = 3;
    static constexpr int SecondMs = 1000;
    // A whole 256 KiB chunk can be one line, and a screen reader cuts an utterance off at its
    // own length: what is spoken of a line ends here, at a word's end where there is one, and
    // says how much it left out.
    static constexpr int SpokenCharacters = 1000;
    // A screen reader reads an announcement's name some time after it was shown, so the
    // latest few stay; older ones go.
    static constexpr int KeptAnnouncements = 16;
    // The object name of each announcement.
    static constexpr char AnnouncementName[] = "ChatAnnouncement";

    // Announces the window's captions after the first, and is told the log's lines.
    explicit ChatAnnouncer(QWidget *window);

    // Text appended to the log; every line in it that is not blank counts.
    void announceLines(const QString &text);
    // What became of the chat connection, told at once, whatever the lines do.
    void announceStatus(const QString &text) { announce(text); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void announceLine(QStringView line);
    static QString spoken(QStringView line);
    void endSecond();
    void announce(const QString &text);

    QWidget *m_window;
    QList<QPointer<QWidget>> m_announcements;
    QTimer m_second;
    int m_spokenThisSecond = 0;
    int m_heldLines = 0;
    QString m_heldLine;
};
