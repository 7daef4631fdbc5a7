#pragma once

#include <QByteArray>

class TServerWinSocket;

// Sends one chunk, unchanged, to every connection of the list, the newest first. A connection
// that fails is closed and the pass goes on; the first failure is raised once the pass is over.
void relayChunk(TServerWinSocket &server, const QByteArray &chunk);
