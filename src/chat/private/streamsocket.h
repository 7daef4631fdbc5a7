#pragma once

#include "socketaddress.h"

// A new non-blocking TCP socket of the family for either end of a chat stream, closed on exec;
// an IPv6 one takes IPv4 peers too. Raises ESocketError when the system gives none.
int newStreamSocket(SocketAddress::Family family);
// One for peers of either family where the machine has IPv6, else an IPv4 one.
int newStreamSocketOfEitherFamily();
// The address a socket is bound to; no address when the system tells none.
SocketAddress localAddressOf(int fd);
