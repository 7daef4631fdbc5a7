#pragma once

#include <QString>
#include <QtGlobal>

#include <netinet/in.h>

// A new non-blocking IPv4 TCP socket for either end of a chat stream, closed on exec; raises
// ESocketError when the system gives none.
int newStreamSocket();
// An IPv4 address in host byte order and a port, as the system's socket calls take them.
sockaddr_in socketAddress(quint32 address, quint16 port);
// The dotted form of an IPv4 address in host byte order.
QString addressText(quint32 address);
