#pragma once

#include "socketaddress.h"

#include <QList>
#include <QString>
#include <QTimer>

#include <map>
#include <optional>

class RelayLog;

// A network written as users write it: "192.168.1.0/24", "fd00::/8", or one address.
struct AddressRange
{
    SocketAddress network;
    int prefixLength = 0;

    static std::optional<AddressRange> parse(const QString &text);
    bool contains(const SocketAddress &address) const
    {
        return address.isWithin(network, prefixLength);
    }
};

// Who may join the relay, decided as each connection is accepted, so that a refused one is
// closed at once and never reaches the room: at most maxPerAddress connections from one
// address at a time (0 for no limit), and, when allowed is not empty, only addresses within
// it. Refusals are told at most once a second per address, with their count.
class FrontDoor
{
public:
    static constexpr int TellEveryMs = 1000;

    FrontDoor(int maxPerAddress, const QList<AddressRange> &allowed, RelayLog &log);

    // Whether peer may join; counted as in until left() is told.
    bool admit(const SocketAddress &peer);
    void left(const SocketAddress &peer);

private:
    struct Visitor
    {
        int inside = 0;
        qint64 untold = 0;
        qint64 lastToldMs = -TellEveryMs;
        QString reason;
    };

    void refuse(const SocketAddress &address, Visitor &visitor, const QString &reason);
    void tell(const SocketAddress &address, Visitor &visitor, qint64 nowMs);
    void tellWithheld();
    void forgetIfIdle(std::map<SocketAddress, Visitor>::iterator visitor);

    int m_maxPerAddress;
    QList<AddressRange> m_allowed;
    RelayLog &m_log;
    std::map<SocketAddress, Visitor> m_visitors;
    QTimer m_tellLater;
};
