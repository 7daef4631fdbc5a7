/*
 * Limits what a slow reader can cost the others, with lists keyed by raw connection pointers.
 * queueGrew lists a connection whose queue passes a bound; the reviews, asked for by callers or
 * run by two timers, take it off again, pause reading or cut it off. The long and the slow list
 * are separate, so one connection can be on both. A connection has to be forgotten before it is
 * deleted, since the reviews dereference the keys.
 */
#include "flowcontrol.h"

#include "connection.h"

#include <QDeadlineTimer>
#include <QPointer>

#include <algorithm>

namespace {

// Milliseconds on QDeadlineTimer's monotonic clock, so setting the system's time moves no
// deadline; the values mean something only against each other.
qint64 nowMs()
{
    return QDeadlineTimer::current().deadline();
}

} // namespace

FlowControl::FlowControl(const std::vector<TCustomWinSocket *> &connections,
                         const ErrorReporter &reporter)
    : m_connections(connections), m_reporter(reporter)
{
}

void FlowControl::admit(TCustomWinSocket *connection)
{
    connection->setSystemUnsentLimit(SystemUnsentBytes);
    connection->setReadingPaused(m_holdingBack);
}

void FlowControl::forget(TCustomWinSocket *connection)
{
    m_long.erase(connection);
    m_slow.erase(connection);
    m_stopping.erase(connection);
}

qsizetype FlowControl::charge(const TCustomWinSocket *connection)
{
    // Ten chunks of 100 bytes charge 1000 + 10 * 64 = 1640, so many tiny chunks reach a bound
    // before their bytes alone would.
    return connection->pendingBytes() + connection->pendingParts() * QueuedPartBytes;
}

void FlowControl::queueGrew(TCustomWinSocket &connection)
{
    const qsizetype charged = charge(&connection);
    // The hold goes by bytes alone, the slow and cut-off bounds by charge. An entry already listed
    // keeps its start time and letGo, else a growing queue would renew its own hold.
    if (connection.pendingBytes() > HoldBackBytes && !m_long.contains(&connection)) {
        const qint64 now = nowMs();
        m_long.emplace(&connection, Hold{now, {connection.acknowledgedBytes(), now}});
    }
    if (charged <= SlowQueueBytes)
        return;
    if (charged > MaxQueueBytes) {
        connection.cutOff(SocketFailure::stoppedReading());
        return;
    }
    if (m_slow.contains(&connection))
        return;
    // The total so far is the baseline: only a higher one counts as progress later.
    m_slow.emplace(&connection, Progress{connection.acknowledgedBytes(), nowMs()});
    if (!m_recheck) {
        m_recheck.emplace();
        // The timer is the context: the connection ends with it, and so with this.
        QObject::connect(&*m_recheck, &QTimer::timeout, &*m_recheck,
                         [this] { runGuarded(m_reporter, [this] { review(); }); });
    }
    // Starting a running timer begins its interval anew, so connections turning slow in quick
    // succession would keep putting the review off.
    if (!m_recheck->isActive())
        m_recheck->start(ReviewMs);
}

void FlowControl::noteAcknowledged(const TCustomWinSocket *connection, Progress &progress,
                                   qint64 nowMs)
{
    // A far end that stopped reading acknowledges nothing, however much the system's own
    // buffer still takes.
    const qint64 acknowledged = connection->acknowledgedBytes();
    // An equal total leaves the time as it was, so it ages towards the limits.
    if (acknowledged > progress.acknowledged) {
        progress.acknowledged = acknowledged;
        progress.acknowledgedAtMs = nowMs;
    }
}

void FlowControl::reviewHolds()
{
    const qint64 now = nowMs();
    // Stays 0 when no hold is running, which holdUntil takes as letting the room go; otherwise the
    // latest end wins.
    qint64 until = 0;
    for (auto it = m_long.begin(); it != m_long.end();) {
        TCustomWinSocket *connection = it->first;
        Hold &hold = it->second;
        if (!connection->Connected() || connection->pendingBytes() <= HoldBackBytes) {
            it = m_long.erase(it);
            continue;
        }
        ++it;
        // The entry stays listed while the queue is long, which keeps queueGrew from starting a
        // new hold.
        if (hold.letGo)
            continue;
        noteAcknowledged(connection, hold.progress, now);
        // The earlier time counts, so progress does not extend a hold: long since 1000 and
        // acknowledged at 1015, it ends at 1020.
        const qint64 holdsUntil =
            std::min(hold.sinceMs, hold.progress.acknowledgedAtMs) + MaxHoldMs;
        if (holdsUntil <= now)
            hold.letGo = true;
        else
            until = std::max(until, holdsUntil);
    }
    holdUntil(until, now);
}

void FlowControl::holdUntil(qint64 untilMs, qint64 nowMs)
{
    const bool hold = untilMs > nowMs;
    if (hold) {
        // Nothing else wakes the loop when the reader stops taking bytes altogether: look
        // again when it would have to let the room go.
        if (!m_holdEnd) {
            m_holdEnd.emplace();
            m_holdEnd->setSingleShot(true);
            QObject::connect(&*m_holdEnd, &QTimer::timeout, &*m_holdEnd,
                             [this] { runGuarded(m_reporter, [this] { review(); }); });
        }
        m_holdEnd->start(int(untilMs - nowMs));
    } else if (m_holdEnd) {
        m_holdEnd->stop();
    }
    // Only a change of state goes through the connections; a hold that continues just restarts the
    // timer above.
    if (hold == m_holdingBack)
        return;
    m_holdingBack = hold;
    for (TCustomWinSocket *connection : m_connections)
        connection->setReadingPaused(hold);
}

void FlowControl::reviewSlow()
{
    const qint64 now = nowMs();
    // keepSlow has to run first: toCut needs its total and a list rid of closed connections. The
    // cuts come last, when nothing iterates over m_slow any more.
    const std::vector<TCustomWinSocket *> cut = toCut(keepSlow(now), now);
    if (m_slow.empty())
        m_recheck->stop();
    cutOff(cut);
}

qsizetype FlowControl::keepSlow(qint64 nowMs)
{
    qsizetype held = 0;
    for (auto it = m_slow.begin(); it != m_slow.end();) {
        TCustomWinSocket *connection = it->first;
        const qsizetype charged = charge(connection);
        if (!connection->Connected() || charged <= SlowQueueBytes) {
            it = m_slow.erase(it);
            continue;
        }
        noteAcknowledged(connection, it->second, nowMs);
        held += charged;
        ++it;
    }
    return held;
}

std::vector<TCustomWinSocket *> FlowControl::toCut(qsizetype held, qint64 nowMs)
{
    std::vector<std::pair<qsizetype, TCustomWinSocket *>> kept;
    std::vector<TCustomWinSocket *> cut;
    for (const auto &[connection, progress] : m_slow) {
        // The later time counts, so an old acknowledgement alone stalls no one: waiting since 5000
        // and acknowledged at 3000, a connection at 14000 has 9000 ms against it and is kept.
        const qint64 lastAcknowledged =
            std::max(connection->waitingSinceMs(), progress.acknowledgedAtMs);
        if (nowMs - lastAcknowledged >= StalledMs) {
            cut.push_back(connection);
            held -= charge(connection);
        } else {
            kept.emplace_back(charge(connection), connection);
        }
    }
    // The stalled ones' charges are already taken off. Eighteen readers at 15 MiB make 270 MiB
    // against the 256 MiB allowed; cutting one leaves 255 and ends the loop.
    if (held > TotalQueueBytes) {
        std::sort(kept.begin(), kept.end(), std::greater<>());
        for (auto it = kept.begin(); it != kept.end() && held > TotalQueueBytes; ++it) {
            cut.push_back(it->second);
            held -= it->first;
        }
    }
    return cut;
}

void FlowControl::cutOff(const std::vector<TCustomWinSocket *> &connections)
{
    // A cut's error event may show a dialog whose loop releases and deletes connections.
    std::vector<QPointer<TCustomWinSocket>> remaining(connections.begin(), connections.end());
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

// Overwrites earlier entries, so acknowledgements from before this call do not count.
void FlowControl::restartProgress()
{
    const qint64 now = nowMs();
    for (const TCustomWinSocket *connection : m_connections)
        m_stopping[connection] = {connection->acknowledgedBytes(), now};
}

bool FlowControl::isTaking(const TCustomWinSocket *connection, int withinMs)
{
    const qint64 now = nowMs();
    // A connection without an entry starts from zero, so its earlier acknowledgements would pass
    // for fresh ones; restartProgress gives it a real baseline.
    Progress &progress = m_stopping[connection];
    noteAcknowledged(connection, progress, now);
    return now - progress.acknowledgedAtMs < withinMs;
}
