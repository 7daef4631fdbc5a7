#pragma once

#include <QByteArray>

class TCustomWinSocket;
class TServerSocket;
class TServerWinSocket;

// Sends one chunk, unchanged, to every connection of the list, the newest first, then lets
// the flow control review the queues. A connection that fails is closed and the pass goes on;
// the first failure is raised once the pass is over.
void relayChunk(TServerWinSocket &server, const QByteArray &chunk);
// The relay's read handler: what arrived on one connection goes to every connection.
void relayReceived(TServerSocket &server, TCustomWinSocket &from);
