/*
 * Decides whether a new connection may join, by its address alone, and reports refusals at a
 * bounded rate. admit() finds the address's entry in m_visitors, checks the allowed ranges and
 * then the limit, and either counts the peer as inside or hands it to refuse(). Each admit() that
 * returned true needs one later left() for the same address, or the place stays taken. Refusals
 * share one timer, m_tellLater, whose passes through tellWithheld() write the held-back counts and
 * drop idle entries.
 */
#include "frontdoor.h"

#include "relaylog.h"

#include <QDeadlineTimer>

#include <algorithm>

namespace {

qint64 nowMs()
{
    // A monotonic clock, so that setting the system's time neither mutes refusals nor tells them
    // early.
    return QDeadlineTimer::current().deadline();
}

QString connectionsText(qint64 count)
{
    return count == 1 ? QStringLiteral("1 connection")
                      : QStringLiteral("%1 connections").arg(count);
}

} // namespace

std::optional<AddressRange> AddressRange::parse(const QString &text)
{
    const qsizetype slash = text.indexOf(u'/');
    const std::optional<SocketAddress> network =
        SocketAddress::parse(slash < 0 ? text : text.left(slash));
    if (!network)
        return std::nullopt;
    const int bits = network->family() == SocketAddress::Family::IPv4 ? 32 : 128;
    if (slash < 0)
        return AddressRange{*network, bits};
    bool ok = false;
    const int prefixLength = text.mid(slash + 1).toInt(&ok);
    if (!ok || prefixLength < 0 || prefixLength > bits || !text.at(slash + 1).isDigit())
        return std::nullopt;
    return AddressRange{*network, prefixLength};
}

FrontDoor::FrontDoor(int maxPerAddress, const QList<AddressRange> &allowed, RelayLog &log)
    : m_maxPerAddress(maxPerAddress), m_allowed(allowed), m_log(log)
{
    m_tellLater.setSingleShot(true);
    QObject::connect(&m_tellLater, &QTimer::timeout, &m_tellLater, [this] { tellWithheld(); });
}

bool FrontDoor::admit(const SocketAddress &peer)
{
    // Connections from one machine differ in port; with it zeroed they share one entry and one
    // count.
    const SocketAddress address = peer.withPort(0);
    Visitor &visitor = m_visitors[address];
    const bool allowed = m_allowed.isEmpty() || std::any_of(m_allowed.cbegin(), m_allowed.cend(),
                                                            [&](const AddressRange &range) {
                                                                return range.contains(address);
                                                            });
    if (!allowed) {
        refuse(address, visitor, QStringLiteral("not allowed"));
        return false;
    }
    if (m_maxPerAddress > 0 && visitor.inside >= m_maxPerAddress) {
        refuse(address, visitor, QStringLiteral("limit %1").arg(m_maxPerAddress));
        return false;
    }
    ++visitor.inside;
    return true;
}

void FrontDoor::left(const SocketAddress &peer)
{
    // Looked up with find(), so that an unknown peer adds no entry.
    const auto visitor = m_visitors.find(peer.withPort(0));
    if (visitor == m_visitors.end())
        return;
    if (visitor->second.inside > 0)
        --visitor->second.inside;
    forgetIfIdle(visitor);
}

void FrontDoor::refuse(const SocketAddress &address, Visitor &visitor, const QString &reason)
{
    ++visitor.untold;
    // One line covers the whole count, so it carries the latest reason even when earlier refusals
    // had another.
    visitor.reason = reason;
    const qint64 now = nowMs();
    // With first refusals at 0, 300 and 600 ms, the first is told at once and the other two come
    // out together as "2 connections" when the timer fires. A running timer is not restarted, so a
    // steady stream cannot put that off.
    if (now - visitor.lastToldMs >= TellEveryMs)
        tell(address, visitor, now);
    // What is withheld is told, and what is idle forgotten, when its second is over.
    if (!m_tellLater.isActive())
        m_tellLater.start(TellEveryMs);
}

void FrontDoor::tell(const SocketAddress &address, Visitor &visitor, qint64 now)
{
    m_log.write(QStringLiteral("refused %1 from %2 (%3)")
                    .arg(connectionsText(visitor.untold), address.addressText(), visitor.reason),
                RelayLog::Kind::PeerFailure);
    visitor.untold = 0;
    visitor.lastToldMs = now;
}

void FrontDoor::tellWithheld()
{
    const qint64 now = nowMs();
    qint64 soonestMs = -1;
    for (auto visitor = m_visitors.begin(); visitor != m_visitors.end();) {
        Visitor &state = visitor->second;
        if (state.untold > 0 && now - state.lastToldMs >= TellEveryMs)
            tell(visitor->first, state, now);
        // Worked out after a possible tell(), which makes the entry due again in 1000 ms; one told
        // 400 ms ago is due in 600. An entry with peers inside and nothing untold needs no
        // wake-up.
        const qint64 due = state.lastToldMs + TellEveryMs - now;
        if (due > 0 && (state.untold > 0 || state.inside == 0))
            soonestMs = soonestMs < 0 ? due : std::min(soonestMs, due);
        // Erasing a map entry invalidates its iterator, so the next one is taken first.
        const auto next = std::next(visitor);
        forgetIfIdle(visitor);
        visitor = next;
    }
    if (soonestMs >= 0)
        m_tellLater.start(int(soonestMs));
}

void FrontDoor::forgetIfIdle(std::map<SocketAddress, Visitor>::iterator visitor)
{
    // Kept while inside, while refusals wait to be told, and for the second after a line, so
    // that a peer that comes back at once is not told again within it.
    const Visitor &state = visitor->second;
    if (state.inside == 0 && state.untold == 0 && nowMs() - state.lastToldMs >= TellEveryMs)
        m_visitors.erase(visitor);
}
