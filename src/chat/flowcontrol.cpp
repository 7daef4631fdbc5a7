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
    connection->setReadingPaused(m_holdingBack);
}

void FlowControl::forget(const TCustomWinSocket *connection)
{
    m_progress.erase(connection);
}

qint64 FlowControl::lastTakenMs(const TCustomWinSocket *connection, qint64 nowMs)
{
    // A far end that stopped reading acknowledges nothing, however much the system's own
    // buffer still takes.
    const qint64 acknowledged = connection->acknowledgedBytes();
    Progress &progress = m_progress[connection];
    if (acknowledged > progress.acknowledged)
        progress = {acknowledged, nowMs};
    return std::max(connection->waitingSinceMs(), progress.atMs);
}

void FlowControl::review()
{
    const qint64 now = QDeadlineTimer::current().deadline();
    // The latest time until which a connection with a long queue still counts as reading.
    qint64 holdUntil = std::numeric_limits<qint64>::min();
    for (const TCustomWinSocket *connection : m_connections) {
        if (connection->Connected() && connection->pendingBytes() > HoldBackBytes)
            holdUntil = std::max(holdUntil, lastTakenMs(connection, now) + StalledMs);
    }
    const bool hold = holdUntil > now;
    if (hold) {
        // Nothing else wakes the loop when the slow reader stops taking bytes altogether:
        // look again when it would stop counting as reading.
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
