#pragma once

#include "connection.h"

#include <QAbstractEventDispatcher>
#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

// The one way a test reaches a component's own socket: to match it with the peer at its far end
// or to set what only the system's socket takes.
struct SocketTestAccess
{
    static int descriptor(const TCustomWinSocket &socket) { return socket.descriptor(); }
    // Ends the loop's turn as the loop would before it waits: a batch of corked sends leaves.
    static void endTurn() { emit QAbstractEventDispatcher::instance()->aboutToBlock(); }
};

// The two ports of a TCP socket, to match a relay's connection with the peer at its far end;
// 0 when the socket has none.
inline quint16 portBy(int (*query)(int, sockaddr *, socklen_t *), int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (query(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

inline quint16 localPortOf(int fd)
{
    return portBy(::getsockname, fd);
}

inline quint16 peerPortOf(int fd)
{
    return portBy(::getpeername, fd);
}

inline quint16 localPortOf(const TCustomWinSocket &socket)
{
    return localPortOf(SocketTestAccess::descriptor(socket));
}

inline quint16 peerPortOf(const TCustomWinSocket &socket)
{
    return peerPortOf(SocketTestAccess::descriptor(socket));
}
