#pragma once

#include "eventguard.h"

#include <QTimer>

#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

class TCustomWinSocket;

// How the relay keeps pace with its slowest reader, decided here and nowhere else.
//
// While a connection holds more than HoldBackBytes unsent, nothing more is read from any
// connection: a slow reader slows the senders instead of losing lines. One connection holds the
// room for at most MaxHoldMs at a time, and no longer once its far end has acknowledged nothing
// for StalledMs. A connection that did not catch up in that time is taken for a reader that
// stopped: it holds no one until its queue has drained, and once its unsent bytes pass
// MaxPendingBytes it is cut off, told as a far end that stopped reading. The system keeps at
// most SystemUnsentBytes of a relay connection's bytes that it has not sent yet, so for a
// reader that slowed or stopped the queue counted here is nearly all that is really pending; a
// reader that keeps up still gets the system's full send buffer. One read takes at most
// TCustomWinSocket::MaxChunkBytes, so one relayed chunk stays well inside those bounds.
//
// The relay asks for a review after each pass, after a queue it follows drained and after
// connections left; a timer asks again when a held-back room would have to be let go. A review
// looks only at the connections it follows, those with a long queue or let go, which a
// connection joins when its queue grows past HoldBackBytes: a failure, a drain or a leave
// costs the same however many connections are open. The window's own connection to its host
// holds no one back: its sender is reviewed on its own.
class FlowControl
{
public:
    static constexpr qsizetype HoldBackBytes = 256 * 1024;
    // Far above the longest a window's loop is busy with one chunk (bench_chatlog: the largest
    // chunk appended and shown at the log's line cap, at most about 50 ms), so that a window
    // that keeps reading, on a loaded machine too, is never taken for one that stopped; short
    // enough that the others see a pause in the chat, not a room that froze.
    static constexpr int StalledMs = 2000;
    static constexpr int MaxHoldMs = 2000;
    static constexpr qsizetype MaxPendingBytes = 1024 * 1024;
    // Unsent, not the whole send buffer: bounding that would also bound what a reader that keeps
    // up has on its way, and a flood to 256 readers ran at less than half its speed.
    static constexpr int SystemUnsentBytes = 256 * 1024;

    // reporter: where the timer's review sends what a cut leaves raised.
    FlowControl(const std::vector<TCustomWinSocket *> &connections, const ErrorReporter &reporter);

    // A connection that joins takes the room's state: paused while it is held back.
    void admit(TCustomWinSocket *connection);
    void forget(const TCustomWinSocket *connection);
    // After connection's queue grew: followed from now on if it is long.
    void noteGrown(const TCustomWinSocket *connection);
    // After connection's queue drained: reviewed if followed.
    void noteDrained(const TCustomWinSocket *connection);
    // Holds the room back or lets it go on, and cuts off the readers that stopped; what the
    // first cut's error event left raised is raised once every cut is made.
    void review();
    // A sender that holds no one back is cut off once its queue passes MaxPendingBytes.
    static void reviewSender(TCustomWinSocket &connection);

    // For a stop that delivers what is queued: acknowledgements count from now on.
    void restartProgress();
    // Whether the far end of connection acknowledged bytes within the last withinMs.
    bool isTaking(const TCustomWinSocket *connection, int withinMs);

private:
    struct Progress
    {
        qint64 acknowledged = 0;
        qint64 acknowledgedAtMs = 0;
        // Since when its queue is longer than HoldBackBytes; -1 while it is not.
        qint64 longSinceMs = -1;
        // Held the room for too long: it holds no one until its queue is empty again.
        bool letGo = false;
    };

    // Until when connection may hold the room back; none once it has been let go.
    std::optional<qint64> holdsUntil(const TCustomWinSocket *connection, qint64 nowMs);
    bool hasStoppedReading(const TCustomWinSocket *connection);
    // Notes what the far end acknowledged since the last look.
    static void noteAcknowledged(const TCustomWinSocket *connection, Progress &progress,
                                 qint64 nowMs);
    void holdUntil(qint64 untilMs, qint64 nowMs);
    static void cutOff(const std::vector<TCustomWinSocket *> &stopped);

    const std::vector<TCustomWinSocket *> &m_connections;
    const ErrorReporter &m_reporter;
    std::unordered_map<const TCustomWinSocket *, Progress> m_progress;
    // In the order they joined, so that a review goes newest first as a relay pass does.
    std::unordered_map<const TCustomWinSocket *, quint64> m_joined;
    quint64 m_lastJoined = 0;
    // What a review looks at, by when they joined.
    std::map<quint64, TCustomWinSocket *> m_followed;
    QTimer m_recheck;
    bool m_holdingBack = false;
};
