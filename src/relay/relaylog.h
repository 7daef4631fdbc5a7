#pragma once

#include <QByteArray>
#include <QString>
#include <QTimer>

#include <array>

// The relay's log: one line on stderr for each event, written so that the log never stops the
// relay. A line that cannot be written at once is dropped and counted, and the count is told
// once writing works again. Lines of a kind that peers cause (joins, leaves, failures) are
// limited per second; the rest are counted and told when the second is over, so a peer that
// joins and resets in a loop cannot fill a disk through the journal.
class RelayLog
{
public:
    enum class Kind { Other, Join, Leave, PeerFailure };

    // Far more than the tables of one game night join or leave at once.
    static constexpr int LinesPerKindPerSecond = 10;
    // How often to try again while a line is half written or drops are still untold.
    static constexpr int RetryMs = 1000;

    // Made once the application exists, before the first line.
    RelayLog();
    ~RelayLog();
    RelayLog(const RelayLog &) = delete;
    RelayLog &operator=(const RelayLog &) = delete;

    void write(const QString &text, Kind kind = Kind::Other);

private:
    enum class Channel { Send, Write, WriteWhenReady };

    bool admit(Kind kind, qint64 nowMs);
    void endWindow(qint64 nowMs);
    void put(const QByteArray &line);
    // Says how many lines were dropped, if any; false when that could not be written either.
    bool tellDropped();
    // False when nothing of the line went out.
    bool offer(const QByteArray &line);
    bool finishUnfinished();
    qint64 writeSome(const char *data, qsizetype size);
    void catchUp();
    void schedule();

    int m_fd = 2;
    bool m_ownDescriptor = false;
    Channel m_channel = Channel::Write;
    // The rest of a line the system took only part of: it goes before anything else.
    QByteArray m_unfinished;
    qint64 m_dropped = 0;
    qint64 m_windowStartMs = 0;
    std::array<int, 4> m_written{};
    std::array<qint64, 4> m_withheld{};
    QTimer m_later;
};
