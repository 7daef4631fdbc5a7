#include "clientsocket.h"

#include "connectrace.h"
#include "flowcontrol.h"
#include "hostlookup.h"
#include "streamsocket.h"

#include <cerrno>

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
        m_failureTold = true;
        if (OnError)
            OnError(socket, event, errorCode);
    };
    m_socket.OnDisconnect = [this](TCustomWinSocket *socket) {
        if (!m_failureTold && OnDisconnect)
            OnDisconnect(socket);
    };
}

TClientSocket::~TClientSocket()
{
    delete m_lookup;
    delete m_race;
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

void TClientSocket::abandonRace()
{
    // As for the lookup: this may run inside one of the race's own notifications.
    if (m_race) {
        m_race->abandon();
        m_race->deleteLater();
    }
    m_race = nullptr;
}

void TClientSocket::Open()
{
    if (Active())
        return;
    abandonLookup();
    abandonRace();
    m_socket.Close();
    m_failureTold = false;

    m_socket.adopt(newStreamSocketOfEitherFamily());

    // "[fe80::1%eth0]" as users write it beside a port; the lookup takes it without brackets.
    const std::optional<SocketAddress> literal = SocketAddress::parse(Host);
    const QByteArray host = literal ? literal->addressText().toUtf8() : Host.toUtf8();
    auto *lookup = new HostLookup(forwardReports(), this);
    const int error =
        lookup->start(host, [this](int gaiError, const QList<SocketAddress> &addresses) {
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
    QList<SocketAddress> destinations;
    for (const SocketAddress &address : addresses)
        destinations.append(address.withPort(Port));
    auto *race = new ConnectRace(forwardReports(), this);
    m_race = race;
    race->start(
        destinations, m_socket.takeDescriptor(),
        [this](int fd, const SocketAddress &peer) {
            abandonRace();
            m_socket.adoptConnected(fd);
            m_socket.setRemote(peer);
            if (OnConnect)
                OnConnect(&m_socket);
        },
        [this](int error) {
            abandonRace();
            onConnectFailed(error);
        });
}

void TClientSocket::onConnectFailed(int error)
{
    if (ConnectRace::isOutcome(error)) {
        m_socket.fail(ErrorEvent::Connect, SocketFailure::fromErrno(error), QString());
        return;
    }
    m_socket.Close();
    throw ESocketError(SocketFailure::fromErrno(error), QStringLiteral("connect"));
}
