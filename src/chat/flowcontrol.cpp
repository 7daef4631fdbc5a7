#include "flowcontrol.h"

#include "connection.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <limits>

FlowControl::FlowControl(const std::vector<TCustomWinSocket *> &connections)
    : m_connections(connections)
{
    m_recheck.setSingleShot(true);
    QObject::connect(&m_recheck, &QTimer::timeout, [this] { review(); });
}

void FlowControl::admit(TCustomWinSocket *connection)
{
    connection->setSendLimit(MaxPendingBytes);
    connection->setSystemUnsentLimit(SystemUnsentBytes);
    connection->setReadingPaused(m_holdingBack);
}

void FlowControl::forget(const TCustomWinSocket *connection)
{
    m_progress.erase(connection);
}

void FlowControl::noteAcknowledged(const TCustomWinSocket *connection, Progress &progress,
                                   qint64 nowMs)
{
    // A far end that stopped reading acknowledges nothing, however much the system's own
    // buffer still takes.
    const qint64 acknowledged = connection->acknowledgedBytes();
    if (acknowledged > progress.acknowledged) {
        progress.acknowledged = acknowledged;
        progress.acknowledgedAtMs = nowMs;
    }
}

std::optional<qint64> FlowControl::holdsUntil(const TCustomWinSocket *connection, qint64 nowMs)
{
    Progress &progress = m_progress[connection];
    const qsizetype pending = connection->pendingBytes();
    if (pending == 0)
        progress.letGo = false;
    if (pending <= HoldBackBytes) {
        progress.longSinceMs = -1;
        return std::nullopt;
    }
    if (progress.letGo)
        return std::nullopt;
    if (progress.longSinceMs < 0)
        progress.longSinceMs = nowMs;
    noteAcknowledged(connection, progress, nowMs);
    const qint64 lastTaken = std::max(connection->waitingSinceMs(), progress.acknowledgedAtMs);
    const qint64 until = std::min(progress.longSinceMs + MaxHoldMs, lastTaken + StalledMs);
    if (until <= nowMs) {
        progress.letGo = true;
        return std::nullopt;
    }
    return until;
}

void FlowControl::review()
{
    const qint64 now = QDeadlineTimer::current().deadline();
    // The latest time until which a connection with a long queue still holds the room.
    qint64 holdUntil = std::numeric_limits<qint64>::min();
    for (const TCustomWinSocket *connection : m_connections) {
        if (!connection->Connected())
            continue;
        if (const std::optional<qint64> until = holdsUntil(connection, now))
            holdUntil = std::max(holdUntil, *until);
    }
    const bool hold = holdUntil > now;
    if (hold) {
        // Nothing else wakes the loop when the slow reader stops taking bytes altogether:
        // look again when it would have to let the room go.
        m_recheck.start(int(holdUntil - now));
    } else {
        m_recheck.stop();
    }
    if (hold == m_holdingBack)
        return;
    m_holdingBack = hold;
    for (TCustomWinSocket *connection : m_connections)
        connection->setReadingPaused(hold);
}
