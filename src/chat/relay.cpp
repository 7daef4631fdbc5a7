/*
 * Passes a received chunk on to the server's connections, holding back socket errors until the
 * pass is over.
 */
#include "relay.h"

#include "serversocket.h"

#include <optional>

void relayChunk(TServerWinSocket &server, const QByteArray &chunk)
{
    if (chunk.isEmpty())
        return;
    std::optional<ESocketError> failure;
    const int count = server.ActiveConnections();
    // Counting down, a connection that leaves the list once served does not shift the positions
    // still to come.
    for (int position = count - 1; position >= 0; --position) {
        try {
            server.Connections(position)->SendText(chunk);
        } catch (const ESocketError &error) {
            if (!failure)
                failure = error;
        }
    }
    server.reviewFlow();
    if (failure)
        throw *failure;
}

void relayReceived(TServerSocket &server, TCustomWinSocket &from)
{
    relayChunk(*server.Socket(), from.ReceiveText());
}
