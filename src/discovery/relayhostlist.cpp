#include "relayhostlist.h"

#include "announcedname.h"
#include "socketaddress.h"

#include <QSet>

#include <algorithm>
#include <optional>

RelayHostList::RelayHostList(QObject *parent) : QAbstractListModel(parent) {}

namespace {

// First strong isolate and pop directional isolate: the name's own direction stays inside.
constexpr QChar isolateStart(0x2068);
constexpr QChar isolateEnd(0x2069);

} // namespace

void RelayHostList::setHost(const QString &key, const QString &name, const QString &address,
                            quint16 port)
{
    if (port != RelayPort || !isJoinable(address)) {
        removeHost(key);
        return;
    }
    const QString shownName = shownHostName(name);
    const Host host{shownName.isEmpty() ? address : shownName, address};
    const auto known = m_announcements.constFind(key);
    if (known != m_announcements.cend() && *known == host)
        return;
    m_announcements.insert(key, host);
    showRows();
}

void RelayHostList::removeHost(const QString &key)
{
    const auto known = m_announcements.constFind(key);
    if (known == m_announcements.cend())
        return;
    m_announcements.erase(known);
    showRows();
}

void RelayHostList::clear()
{
    if (m_announcements.isEmpty())
        return;
    beginResetModel();
    m_announcements.clear();
    m_rows.clear();
    endResetModel();
}

int RelayHostList::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant RelayHostList::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Host &host = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return isolateStart + host.name + isolateEnd + QStringLiteral(" (%1)").arg(host.address);
    case Qt::AccessibleTextRole:
        return QStringLiteral("%1 (%2)").arg(host.name, host.address);
    case AddressRole:
        return host.address;
    default:
        return {};
    }
}

QList<RelayHostList::Host> RelayHostList::wantedRows() const
{
    QSet<QString> namesWithIpv4;
    for (const Host &host : m_announcements) {
        if (SocketAddress::parse(host.address)->family() == SocketAddress::Family::IPv4)
            namesWithIpv4.insert(host.name);
    }
    QList<Host> rows;
    for (const Host &host : m_announcements) {
        // A host seen over both families is joined over IPv4, which every table has.
        const bool ipv4 =
            SocketAddress::parse(host.address)->family() == SocketAddress::Family::IPv4;
        if ((ipv4 || !namesWithIpv4.contains(host.name)) && !rows.contains(host))
            rows.append(host);
    }
    std::sort(rows.begin(), rows.end(), before);
    return rows;
}

void RelayHostList::showRows()
{
    // Both lists are sorted: rows that went are removed, then those that came inserted, each
    // told to views as it is made so that a view keeps its current row.
    const QList<Host> wanted = wantedRows();
    for (int row = int(m_rows.size()) - 1; row >= 0; --row) {
        if (wanted.contains(m_rows.at(row)))
            continue;
        beginRemoveRows(QModelIndex(), row, row);
        m_rows.removeAt(row);
        endRemoveRows();
    }
    for (int row = 0; row < wanted.size(); ++row) {
        if (row < m_rows.size() && m_rows.at(row) == wanted.at(row))
            continue;
        beginInsertRows(QModelIndex(), row, row);
        m_rows.insert(row, wanted.at(row));
        endInsertRows();
    }
}

bool RelayHostList::isJoinable(const QString &address)
{
    const std::optional<SocketAddress> parsed = SocketAddress::parse(address);
    // Not the player's own machine, whoever announces it; a link-local address only with the
    // interface it is reached on.
    return parsed && !parsed->isThisMachine() && (!parsed->isLinkLocal() || parsed->scopeId());
}

bool RelayHostList::before(const Host &a, const Host &b)
{
    if (const int byName = a.name.compare(b.name, Qt::CaseInsensitive))
        return byName < 0;
    if (a.name != b.name)
        return a.name < b.name;
    // Numerically, so that .9 comes before .10.
    return SocketAddress::parse(a.address) < SocketAddress::parse(b.address);
}
