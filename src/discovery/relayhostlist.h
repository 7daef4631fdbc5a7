#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>

// The relay hosts found on the LAN, one row per name and address, shown as "name (address)"
// and sorted by name. The responder tells of each announcement it sees (on one interface, over
// one protocol) by a key of its own; the same host seen several ways is one row, which goes
// only when the last of them goes. A host seen with IPv4 and IPv6 addresses is listed with
// its IPv4 ones; an IPv6-only host with its IPv6 address, a link-local one with its interface
// ("fe80::1%eth0").
//
// A row cannot lie about where it joins: the name is cleaned (shownHostName) and isolated from
// the address, so that no character of it reorders or hides the address; a host without a name
// left is named by its address. A table joins port RelayPort of the address it is given, so an
// announcement on another port, or of this machine's own loopback address, is not listed: its
// row would join something else than it says.
class RelayHostList : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role { AddressRole = Qt::UserRole + 1 };
    static constexpr quint16 RelayPort = 10000;

    explicit RelayHostList(QObject *parent = nullptr);

    // The announcement known as key now has this name and address (the first time, or again).
    void setHost(const QString &key, const QString &name, const QString &address,
                 quint16 port = RelayPort);
    void removeHost(const QString &key);
    // The responder went away, and everything it told with it.
    void clear();

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    struct Host
    {
        QString name;
        QString address;
        bool operator==(const Host &other) const = default;
    };

    // The rows the announcements call for, in order.
    QList<Host> wantedRows() const;
    void showRows();
    static bool isJoinable(const QString &address);
    static bool before(const Host &a, const Host &b);

    QHash<QString, Host> m_announcements;
    QList<Host> m_rows;
};
