#pragma once

#include "connection.h"

// The one way a test reaches a component's own socket: to set what only the system's socket
// takes, where no far end can show it.
struct SocketTestAccess
{
    static int descriptor(const TCustomWinSocket &socket) { return socket.descriptor(); }
};
