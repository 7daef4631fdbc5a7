#pragma once

#include "eventguard.h"

#include <QTimer>

#include <optional>
#include <unordered_map>
#include <vector>

class TCustomWinSocket;

// How far the relay lets a reader fall behind, decided here and nowhere else.
//
// Nobody waits long for one reader: what a connection cannot take yet waits in its own queue. A
// reader with more than HoldBackBytes queued holds the room back (nothing more is read from
// anyone) until its queue is short again, for at most MaxHoldMs at a time: then, or once its far
// end acknowledged nothing for MaxHoldMs, it is let go and holds no one until its queue has been
// short again. So a sender cannot flood a reader that keeps up out of the room, and a reader
// that slowed or stopped costs the others one short pause. A queue is charged its bytes plus
// QueuedPartBytes for each chunk in it (the chunk's bytes are shared by every queue that holds
// it, its entry is not). A connection is cut off, told as a far end that stopped reading, once
// its charge passes MaxQueueBytes, once it holds more than SlowQueueBytes and its far end
// acknowledged nothing for StalledMs, or, the largest charge first, while the slow connections'
// charges together pass TotalQueueBytes.
//
// The system keeps at most SystemUnsentBytes of a relay connection's bytes that it has not sent
// yet, so for a reader that slowed or stopped the queue counted here is nearly all that is
// really pending; a reader that keeps up still gets the system's full send buffer.
//
// The bounds are checked as a queue grows; the long and the slow queues are reviewed after each
// relay pass that finds some and as a long one drains, and by timers that run only while a
// queue is long. The window's own connection to its host is bounded on its own by
// MaxPendingBytes.
class FlowControl
{
public:
    // A quarter of what the system takes unsent: a reader that keeps up drains it at once.
    static constexpr qsizetype HoldBackBytes = 256 * 1024;
    // Short against the quarter of a second a player would notice, and one pause in a run of
    // seconds touches well under one in a hundred of the others' lines; long enough for a
    // reader that keeps up to take HoldBackBytes.
    static constexpr int MaxHoldMs = 20;
    // A window falls furthest behind when a peer pastes a large text at loopback speed: it
    // shows 256 KiB in at most about 50 ms (bench_chatlog, the log at its line cap), so a
    // 10 MB paste leaves it some megabytes behind before its own receive buffer; twice that
    // burst is never reached by a window that keeps reading, on a loaded machine too.
    static constexpr qsizetype MaxQueueBytes = 16 * 1024 * 1024;
    // A queue entry, its bookkeeping and the allocator's share of it.
    static constexpr qsizetype QueuedPartBytes = 64;
    // Counted as if no two queues shared a chunk, so that the memory really held is at most
    // this: sixteen readers at MaxQueueBytes at once.
    static constexpr qsizetype TotalQueueBytes = 16 * MaxQueueBytes;
    // Past this a connection counts as slow: it is reviewed until its queue is short again.
    static constexpr qsizetype SlowQueueBytes = 1024 * 1024;
    // Far above the longest a window's loop is busy in one turn, so that a window that keeps
    // reading, on a loaded machine too, is never taken for one that stopped: one chunk at the
    // log's cap takes about 50 ms, a copy of the whole log about 0.5 s (bench_chatlog), and on
    // two busy cores with four tables a window that kept reading went past 2 s. A reader that
    // stopped costs the others nothing meanwhile: its queue's memory is bounded on its own. A
    // reader on the host's own machine that takes a few KB/s through a large receive buffer
    // can still be taken for one: loopback hands it pieces as large as its window, and the
    // system opens the window again only once a whole piece is read, with nothing
    // acknowledged meanwhile. Across a network the pieces are segments.
    static constexpr int StalledMs = 10000;
    // How often the slow connections are looked at while nothing is relayed.
    static constexpr int ReviewMs = 250;
    // The window's own connection to its host: past this unsent, the host is taken for one that
    // stopped reading.
    static constexpr qsizetype MaxPendingBytes = 1024 * 1024;
    // Unsent, not the whole send buffer: bounding that would also bound what a reader that keeps
    // up has on its way, and a flood to 256 readers ran at less than half its speed. As much as
    // the largest chunk a relay connection reads, so that a reader that keeps up takes one in a
    // single send.
    static constexpr int SystemUnsentBytes = 1024 * 1024;

    // reporter: where the timer's review sends what a cut leaves raised.
    FlowControl(const std::vector<TCustomWinSocket *> &connections, const ErrorReporter &reporter);

    // A connection that joins takes the room's state: paused while it is held back.
    void admit(TCustomWinSocket *connection);
    void forget(TCustomWinSocket *connection);
    // As a connection's queue grows: cuts it off past MaxQueueBytes, notes it once it is long
    // or slow.
    void queueGrew(TCustomWinSocket &connection);
    // As a connection's queue shrank: lets the room go on once the reader it waited for caught
    // up.
    void queueShrank(TCustomWinSocket &connection)
    {
        if (m_long.contains(&connection))
            reviewHolds();
    }
    // Cuts off the slow readers that stopped and, while the slow ones hold too much together,
    // the largest; what the first cut's error event left raised is raised once every cut is
    // made.
    void review()
    {
        if (!m_long.empty() || m_holdingBack)
            reviewHolds();
        if (!m_slow.empty())
            reviewSlow();
    }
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
    };

    struct Hold
    {
        qint64 sinceMs = 0;
        Progress progress;
        // Held the room for too long: it holds no one until its queue is short again.
        bool letGo = false;
    };

    static qsizetype charge(const TCustomWinSocket *connection);
    // Holds the room back while a long queue's reader still takes bytes, for MaxHoldMs at most.
    void reviewHolds();
    void holdUntil(qint64 untilMs, qint64 nowMs);
    void reviewSlow();
    // Takes off the slow list the connections that caught up or closed; returns the others'
    // charges together.
    qsizetype keepSlow(qint64 nowMs);
    // The slow connections that stopped, and as many of the largest as bring the rest within
    // TotalQueueBytes.
    std::vector<TCustomWinSocket *> toCut(qsizetype held, qint64 nowMs);
    // Notes what the far end acknowledged since the last look.
    static void noteAcknowledged(const TCustomWinSocket *connection, Progress &progress,
                                 qint64 nowMs);
    static void cutOff(const std::vector<TCustomWinSocket *> &connections);

    const std::vector<TCustomWinSocket *> &m_connections;
    const ErrorReporter &m_reporter;
    // The connections with a long queue, and since when.
    std::unordered_map<TCustomWinSocket *, Hold> m_long;
    std::optional<QTimer> m_holdEnd;
    bool m_holdingBack = false;
    // The slow connections, with what their far ends acknowledged.
    std::unordered_map<TCustomWinSocket *, Progress> m_slow;
    // Every connection's, while a stop delivers what is queued.
    std::unordered_map<const TCustomWinSocket *, Progress> m_stopping;
    std::optional<QTimer> m_recheck;
};
