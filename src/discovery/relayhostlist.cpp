#include "relayhostlist.h"

#include "announcedname.h"
#include "socketaddress.h"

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
    const std::optional<Host> previous =
        known == m_announcements.cend() ? std::nullopt : std::optional<Host>(*known);
    m_announcements.insert(key, host);
    if (previous)
        dropRowUnlessShown(*previous);
    addRow(host);
}

void RelayHostList::removeHost(const QString &key)
{
    const auto known = m_announcements.constFind(key);
    if (known == m_announcements.cend())
        return;
    const Host host = *known;
    m_announcements.erase(known);
    dropRowUnlessShown(host);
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

void RelayHostList::addRow(const Host &host)
{
    const auto place = std::lower_bound(m_rows.cbegin(), m_rows.cend(), host, before);
    if (place != m_rows.cend() && *place == host)
        return;
    const int row = int(place - m_rows.cbegin());
    beginInsertRows(QModelIndex(), row, row);
    m_rows.insert(row, host);
    endInsertRows();
}

void RelayHostList::dropRowUnlessShown(const Host &host)
{
    for (const Host &other : std::as_const(m_announcements)) {
        if (other == host)
            return;
    }
    const int row = int(m_rows.indexOf(host));
    if (row < 0)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    m_rows.removeAt(row);
    endRemoveRows();
}

bool RelayHostList::isJoinable(const QString &address)
{
    const std::optional<SocketAddress> parsed = SocketAddress::parse(address);
    // The player's own machine, whoever announces it.
    return parsed && parsed->family() == SocketAddress::Family::IPv4 && !parsed->isThisMachine();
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
