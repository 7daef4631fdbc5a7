#include "clientsocket.h"

#include "flowcontrol.h"
#include "hostlookup.h"
#include "streamsocket.h"

TClientSocket::TClientSocket(QObject *parent) : QObject(parent)
{
    // A relay host that stopped reading is told like any peer that did.
    m_socket.OnQueueGrown = [](TCustomWinSocket *socket) { FlowControl::reviewSender(*socket); };
    // What the player typed and the host never took goes back to the player on a failure.
    m_socket.setKeepingUnacknowledged(true);
    m_socket.setErrorReporter(forwardReports());
    m_socket.OnRead = [this](TCustomWinSocket *socket) {
        if (OnRead)
            OnRead(socket);
    };
    m_socket.OnError = [this](TCustomWinSocket *socket, ErrorEvent event, int &errorCode) {
        if (OnError)
            OnError(socket, event, errorCode);
    };
}

TClientSocket::~TClientSocket()
{
    delete m_lookup;
}

void TClientSocket::abandonLookup()
{
    // deleteLater: this may run inside the lookup's own notification. Its result may come
    // before the deletion, and is no longer this socket's to act on.
    if (m_lookup) {
        m_lookup->abandon();
        m_lookup->deleteLater();
    }
    m_lookup = nullptr;
}

void TClientSocket::Open()
{
    if (Active())
        return;
    abandonLookup();
    m_socket.Close();

    m_socket.adopt(newStreamSocket(SocketAddress::Family::IPv4));

    auto *lookup = new HostLookup(forwardReports(), this);
    const int error =
        lookup->start(Host.toUtf8(), [this](int gaiError, const QList<SocketAddress> &addresses) {
            onLookupDone(gaiError, addresses);
        });
    if (error != 0) {
        delete lookup;
        m_socket.Close();
        throw ESocketError(SocketFailure::fromLookup(error),
                           QStringLiteral("WSAASyncGetHostByName"));
    }
    m_lookup = lookup;
}

void TClientSocket::onLookupDone(int gaiError, const QList<SocketAddress> &addresses)
{
    abandonLookup();
    if (gaiError != 0) {
        m_socket.fail(ErrorEvent::Lookup, SocketFailure::fromLookup(gaiError),
                      QStringLiteral("ASync Lookup"));
        return;
    }
    m_socket.startConnect(addresses.first().withPort(Port));
}
