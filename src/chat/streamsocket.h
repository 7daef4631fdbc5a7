#pragma once

// A new non-blocking IPv4 TCP socket for either end of a chat stream, closed on exec; raises
// ESocketError when the system gives none.
int newStreamSocket();
