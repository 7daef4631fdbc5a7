#pragma once

#include <QTimer>

#include <unordered_map>
#include <vector>

class TCustomWinSocket;

// How the relay keeps pace with its slowest reader.
//
// While a connection holds more than HoldBackBytes unsent and its far end is still
// acknowledging bytes, nothing more is read from any connection: a slow reader slows the
// senders instead of losing lines. A far end that acknowledged nothing for StalledMs no longer
// holds anyone back; its sends then fail once its unsent bytes pass MaxPendingBytes, and it is
// cut off. One read takes at most MaxChunkBytes, so one relayed chunk stays well inside that
// bound.
//
// The relay asks for a review after each pass, after a connection's queue drained and after a
// connection left; a timer asks again when a held-back room would have to be let go.
class FlowControl
{
public:
    static constexpr qsizetype HoldBackBytes = 256 * 1024;
    // Far above the longest a window's loop is busy with one chunk (bench_chatlog: the largest
    // chunk appended and shown at the log's line cap, at most about 50 ms), so that a window
    // that keeps reading, on a loaded machine too, is never taken for one that stopped.
    static constexpr int StalledMs = 2000;
    static constexpr qsizetype MaxPendingBytes = 1024 * 1024;
    static constexpr int MaxChunkBytes = 256 * 1024;

    explicit FlowControl(const std::vector<TCustomWinSocket *> &connections);

    // A connection that joins takes the room's state: paused while it is held back.
    void admit(TCustomWinSocket *connection);
    void forget(const TCustomWinSocket *connection);
    void review();
    bool isHoldingBack() const { return m_holdingBack; }

private:
    // Since when a connection's far end has taken none of its unsent bytes.
    qint64 lastTakenMs(const TCustomWinSocket *connection, qint64 nowMs);

    struct Progress
    {
        qint64 acknowledged = 0;
        qint64 atMs = 0;
    };

    const std::vector<TCustomWinSocket *> &m_connections;
    std::unordered_map<const TCustomWinSocket *, Progress> m_progress;
    QTimer m_recheck;
    bool m_holdingBack = false;
};
