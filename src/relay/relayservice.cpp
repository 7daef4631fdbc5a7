#include "relayservice.h"

#include "relay.h"
#include "relayannouncement.h"
#include "relayhostlist.h"
#include "relaylog.h"
#include "relaywords.h"

#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>

namespace {

QString peerName(const TCustomWinSocket *socket)
{
    return socket->RemoteAddress().text();
}

QString connectionCount(int count)
{
    return count == 1 ? QStringLiteral("1 connection")
                      : QStringLiteral("%1 connections").arg(count);
}

QString failureReason(ErrorEvent event, const SocketFailure &failure)
{
    if (failure.reason == FailureReason::StoppedReading)
        return QStringLiteral("cut off, stopped reading");
    // The far end acknowledged nothing for the liveness bound: gone from the network.
    if (failure.code == 10060)
        return QStringLiteral("timed out");
    switch (event) {
    case ErrorEvent::Send:
        return QStringLiteral("failed to send");
    case ErrorEvent::Receive:
        return QStringLiteral("failed to receive");
    case ErrorEvent::Disconnect:
        return QStringLiteral("connection lost");
    default:
        return QStringLiteral("failed");
    }
}

bool isAddressNotUpYet(const ESocketError &error)
{
    return error.failure().systemError == EADDRNOTAVAIL;
}

QString stopLine(int signal)
{
    const QString stopping =
        QStringLiteral("no longer accepting or reading; sending what is queued, for at most %1 s")
            .arg(RelayService::StopDeliveryMs / 1000);
    switch (signal) {
    case SIGINT:
        return QStringLiteral("SIGINT: ") + stopping;
    case SIGHUP:
        // Usually a terminal that went away; there is no configuration to read again.
        return QStringLiteral("SIGHUP: nothing to reload, stopping as on SIGTERM: ") + stopping;
    default:
        return QStringLiteral("SIGTERM: ") + stopping;
    }
}

QString closingLine(const TServerWinSocket &server)
{
    int unfinished = 0;
    qint64 unsent = 0;
    for (int i = 0; i < server.ActiveConnections(); ++i) {
        if (const qsizetype pending = server.Connections(i)->pendingBytes()) {
            ++unfinished;
            unsent += pending;
        }
    }
    QString line = QStringLiteral("closing ") + connectionCount(server.ActiveConnections());
    if (unfinished > 0)
        line += QStringLiteral(", %1 of them with %2 bytes not sent").arg(unfinished).arg(unsent);
    return line;
}

} // namespace

RelayService::RelayService(const RelayOptions &options, RelayLog &log)
    : m_options(options), m_log(log), m_frontDoor(options.maxPerAddress, options.allowed, log)
{
    // Failures read as the window's error box shows them.
    m_server.setErrorReporter(
        [this](const ErrorReport &report) { m_log.write(reportText(report)); });
    m_server.Port = options.port;
    m_server.Address = options.address;
    // A burst of joins waits in the system's queue instead of being answered and never taken.
    m_server.Backlog = SOMAXCONN;
    m_server.OnClientRead = [this](TCustomWinSocket *socket) { relayReceived(m_server, *socket); };
    TServerWinSocket *listener = m_server.Socket();
    // The one place a peer is let in or turned away.
    listener->OnAdmit = [this](const SocketAddress &peer) { return m_frontDoor.admit(peer); };
    listener->OnClientConnect = [this](TCustomWinSocket *socket) {
        logJoinOrLeave(socket, QStringLiteral("joined"));
    };
    listener->OnClientDisconnect = [this](TCustomWinSocket *socket) {
        m_frontDoor.left(socket->RemoteAddress());
        logJoinOrLeave(socket, QStringLiteral("left"));
    };
    // Told here, once; the connection closes and its leaving follows.
    listener->OnClientError = [this](TCustomWinSocket *socket, ErrorEvent event, int &code) {
        logFailure(socket, event, code);
        code = 0;
    };
    m_delivering.setInterval(50);
    QObject::connect(&m_delivering, &QTimer::timeout, &m_delivering, [this] { reviewDelivery(); });
    m_addressRetry.setInterval(AddressRetryMs);
    QObject::connect(&m_addressRetry, &QTimer::timeout, &m_addressRetry,
                     [this] { retryListening(); });
}

RelayService::~RelayService() = default;

void RelayService::logJoinOrLeave(const TCustomWinSocket *socket, const QString &what)
{
    // Connections that close together leave the list together; each leave is told with the
    // count it left behind.
    const bool joined = what == QLatin1String("joined");
    m_connections = joined ? m_server.Socket()->ActiveConnections() : m_connections - 1;
    m_log.write(
        QStringLiteral("%1 %2, %3").arg(peerName(socket), what, connectionCount(m_connections)),
        joined ? RelayLog::Kind::Join : RelayLog::Kind::Leave);
}

void RelayService::logFailure(const TCustomWinSocket *socket, ErrorEvent event, int code)
{
    m_log.write(QStringLiteral("%1 %2 (error %3)")
                    .arg(peerName(socket), failureReason(event, socket->failure()))
                    .arg(code),
                RelayLog::Kind::PeerFailure);
}

bool RelayService::listen()
{
    try {
        m_server.Open();
    } catch (const ESocketError &error) {
        // An address not up yet, as at boot before the network is: waited for rather than
        // ending, so a unit told to listen there survives the boot.
        if (isAddressNotUpYet(error)) {
            m_log.write(listenFailureText(error) +
                        QStringLiteral("; trying again every %1 s").arg(AddressRetryMs / 1000));
            m_addressRetry.start();
            return true;
        }
        m_log.write(listenFailureText(error));
        return false;
    }
    startRelaying();
    return true;
}

void RelayService::retryListening()
{
    try {
        m_server.Open();
    } catch (const ESocketError &error) {
        if (isAddressNotUpYet(error))
            return;
        m_addressRetry.stop();
        m_log.write(listenFailureText(error));
        QCoreApplication::exit(1);
        return;
    }
    m_addressRetry.stop();
    startRelaying();
}

void RelayService::startRelaying()
{
    m_log.write(QStringLiteral("listening on ") + m_server.Socket()->localAddress().text());
    announce();
}

QString RelayService::listenFailureText(const ESocketError &error) const
{
    // Binding and listening are one step to an operator: taking the address and port.
    const bool listening =
        error.api() == QLatin1String("bind") || error.api() == QLatin1String("listen");
    const QString where =
        QStringLiteral("listen on ") + m_options.address.withPort(m_options.port).text();
    return listening ? cannotText(where, error.failure())
                     : reportText({error.message(), error.failure(), error.api()});
}

void RelayService::announce()
{
    // No other machine could join.
    if (!m_options.announce || m_options.address.isLoopback())
        return;
    // A table joins that port of the address it finds; a row for another would join elsewhere.
    if (m_server.Socket()->localPort() != RelayHostList::RelayPort) {
        m_log.write(QStringLiteral("not announced on the LAN: the tables join port %1 only")
                        .arg(RelayHostList::RelayPort));
        return;
    }
    m_announcement = std::make_unique<RelayAnnouncement>(m_server.Socket()->localPort());
    // Told once while it cannot, and once when it can again: a responder that is away for
    // hours costs the log two lines.
    QObject::connect(m_announcement.get(), &RelayAnnouncement::announced, m_announcement.get(),
                     [this](const QString &name) {
                         m_announceFailureTold = false;
                         m_log.write(QStringLiteral("announced on the LAN as '%1'").arg(name));
                     });
    QObject::connect(
        m_announcement.get(), &RelayAnnouncement::unavailable, m_announcement.get(),
        [this](const QString &why) {
            if (m_announceFailureTold)
                return;
            m_announceFailureTold = true;
            m_log.write(QStringLiteral("cannot announce on the LAN: %1; trying again").arg(why));
        });
}

void RelayService::stop(int signal)
{
    if (m_delivering.isActive()) {
        close();
        return;
    }
    m_addressRetry.stop();
    m_server.Socket()->stopReceiving();
    // Withdrawn with the listener: nobody should be told of a relay that takes no one.
    m_announcement.reset();
    m_log.write(stopLine(signal));
    m_stopDeadline.setRemainingTime(StopDeliveryMs);
    m_delivering.start();
}

void RelayService::reviewDelivery()
{
    if (m_stopDeadline.hasExpired() || !m_server.Socket()->isDelivering(StoppedReaderMs))
        close();
}

void RelayService::close()
{
    m_delivering.stop();
    // The little the system still took in since the stop began; what goes out at once is
    // delivered after the close.
    m_server.Socket()->takeWaiting();
    m_log.write(closingLine(*m_server.Socket()));
    QCoreApplication::quit();
}
