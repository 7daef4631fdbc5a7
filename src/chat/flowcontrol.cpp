#include "flowcontrol.h"

#include "connection.h"

#include <QDeadlineTimer>
#include <QPointer>

#include <algorithm>
#include <limits>

namespace {

qint64 nowMs()
{
    return QDeadlineTimer::current().deadline();
}

} // namespace

FlowControl::FlowControl(const std::vector<TCustomWinSocket *> &connections,
                         const ErrorReporter &reporter)
    : m_connections(connections), m_reporter(reporter)
{
    m_recheck.setSingleShot(true);
    // The timer is the context: the connection ends with it, and so with this.
    QObject::connect(&m_recheck, &QTimer::timeout, &m_recheck,
                     [this] { runGuarded(m_reporter, [this] { review(); }); });
}

void FlowControl::admit(TCustomWinSocket *connection)
{
    m_joined[connection] = ++m_lastJoined;
    connection->setSystemUnsentLimit(SystemUnsentBytes);
    connection->setReadingPaused(m_holdingBack);
}

void FlowControl::forget(const TCustomWinSocket *connection)
{
    m_progress.erase(connection);
    if (const auto found = m_joined.find(connection); found != m_joined.end()) {
        m_followed.erase(found->second);
        m_joined.erase(found);
    }
}

void FlowControl::noteGrown(const TCustomWinSocket *connection)
{
    if (connection->pendingBytes() <= HoldBackBytes)
        return;
    if (const auto found = m_joined.find(connection); found != m_joined.end())
        m_followed.emplace(found->second, const_cast<TCustomWinSocket *>(connection));
}

void FlowControl::noteDrained(const TCustomWinSocket *connection)
{
    const auto found = m_joined.find(connection);
    if (found != m_joined.end() && m_followed.count(found->second))
        review();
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
    const qint64 lastAcknowledged =
        std::max(connection->waitingSinceMs(), progress.acknowledgedAtMs);
    const qint64 until = std::min(progress.longSinceMs + MaxHoldMs, lastAcknowledged + StalledMs);
    if (until <= nowMs) {
        progress.letGo = true;
        return std::nullopt;
    }
    return until;
}

bool FlowControl::hasStoppedReading(const TCustomWinSocket *connection)
{
    const auto found = m_progress.find(connection);
    return found != m_progress.end() && found->second.letGo &&
           connection->pendingBytes() > MaxPendingBytes;
}

void FlowControl::review()
{
    const qint64 now = nowMs();
    // The latest time until which a connection with a long queue still holds the room.
    qint64 until = std::numeric_limits<qint64>::min();
    std::vector<TCustomWinSocket *> stopped;
    // Newest first, as a relay pass sends, so cuts are told in that order too.
    for (auto it = m_followed.rbegin(); it != m_followed.rend();) {
        TCustomWinSocket *connection = it->second;
        const quint64 joined = it->first;
        ++it;
        if (!connection->Connected())
            continue;
        if (const std::optional<qint64> holds = holdsUntil(connection, now))
            until = std::max(until, *holds);
        else if (hasStoppedReading(connection))
            stopped.push_back(connection);
        else if (!m_progress[connection].letGo && connection->pendingBytes() <= HoldBackBytes)
            it = std::make_reverse_iterator(m_followed.erase(m_followed.find(joined)));
    }
    holdUntil(until, now);
    cutOff(stopped);
}

void FlowControl::holdUntil(qint64 untilMs, qint64 nowMs)
{
    const bool hold = untilMs > nowMs;
    if (hold) {
        // Nothing else wakes the loop when the slow reader stops taking bytes altogether:
        // look again when it would have to let the room go.
        m_recheck.start(int(untilMs - nowMs));
    } else {
        m_recheck.stop();
    }
    if (hold == m_holdingBack)
        return;
    m_holdingBack = hold;
    for (TCustomWinSocket *connection : m_connections)
        connection->setReadingPaused(hold);
}

void FlowControl::cutOff(const std::vector<TCustomWinSocket *> &stopped)
{
    // A cut's error event may show a dialog whose loop releases and deletes connections.
    std::vector<QPointer<TCustomWinSocket>> remaining(stopped.begin(), stopped.end());
    std::optional<ESocketError> failure;
    for (const QPointer<TCustomWinSocket> &connection : remaining) {
        try {
            if (connection)
                connection->cutOff(SocketFailure::stoppedReading());
        } catch (const ESocketError &error) {
            if (!failure)
                failure = error;
        }
    }
    if (failure)
        throw *failure;
}

void FlowControl::reviewSender(TCustomWinSocket &connection)
{
    if (connection.pendingBytes() > MaxPendingBytes)
        connection.cutOff(SocketFailure::stoppedReading());
}

void FlowControl::restartProgress()
{
    const qint64 now = nowMs();
    for (const TCustomWinSocket *connection : m_connections)
        m_progress[connection] = {connection->acknowledgedBytes(), now};
}

bool FlowControl::isTaking(const TCustomWinSocket *connection, int withinMs)
{
    const qint64 now = nowMs();
    Progress &progress = m_progress[connection];
    noteAcknowledged(connection, progress, now);
    return now - progress.acknowledgedAtMs < withinMs;
}
