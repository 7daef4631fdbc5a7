#include "epolldispatcher.h"
#include "eventguard.h"
#include "relay.h"
#include "relaylog.h"
#include "relaywords.h"
#include "serversocket.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// SIGINT, SIGTERM and SIGHUP reach the loop through a pipe, so the relay stops in its own
// thread and order. The byte written is the signal's number.
int signalPipe[2] = {-1, -1};

// On a stop, what the relay already read still goes to every reader that takes it, for at most
// this long; a reader that acknowledged nothing for stoppedReaderMs is not waited for. A table
// reads at least every 50 ms (its log's worst append), so only a reader that stopped is left.
constexpr int stopDeliveryMs = 2000;
constexpr int stoppedReaderMs = 1000;

void onSignal(int signal)
{
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

QString peerName(const TCustomWinSocket *socket)
{
    return QStringLiteral("%1 port %2").arg(socket->RemoteAddress()).arg(socket->RemotePort());
}

QString addressText(quint32 address)
{
    in_addr network{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &network, text, sizeof(text));
    return QString::fromLatin1(text);
}

QString connectionCount(int count)
{
    return count == 1 ? QStringLiteral("1 connection")
                      : QStringLiteral("%1 connections").arg(count);
}

QString failureReason(ErrorEvent event, int code)
{
    // The relay's own bound on unsent bytes: the peer took nothing for too long.
    if (event == ErrorEvent::Send && code == 10055)
        return QStringLiteral("cut off, stopped reading");
    // The far end acknowledged nothing for the liveness bound: gone from the network.
    if (code == 10060)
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

// Every connection takes a descriptor: the relay may use as many as the system lets it, not
// only the customary soft limit of 1024 that select() once needed.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

QString stopLine(int signal)
{
    const QString stopping =
        QStringLiteral("no longer accepting or reading; sending what is queued, for at most %1 s")
            .arg(stopDeliveryMs / 1000);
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

void handleSignal(int signal, void (*handler)(int))
{
    struct sigaction action
    {
    };
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

struct Options
{
    quint16 port = 10000;
    quint32 address = 0;
};

// Returns the exit code when the program should end at once: 0 after --help or --version,
// 2 after a bad argument.
std::optional<int> parseArguments(const QStringList &arguments, Options &options, RelayLog &log)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Relays the chat of the game table without a window: every chunk that "
                       "arrives on a connection goes, unchanged, to every connection.\n"
                       "SIGTERM, SIGINT and SIGHUP stop it: it stops accepting and reading, "
                       "sends what is queued to the readers still taking bytes for at most 2 s, "
                       "then closes every connection and exits with status 0."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("TCP port to listen on (default 10000)."),
                                        QStringLiteral("N"));
    const QCommandLineOption listenOption(
        QStringLiteral("listen"),
        QStringLiteral("IPv4 address to listen on (default 0.0.0.0, every interface)."),
        QStringLiteral("ADDRESS"));
    parser.addOption(portOption);
    parser.addOption(listenOption);

    if (!parser.parse(arguments)) {
        log.write(parser.errorText());
        return 2;
    }
    if (!parser.positionalArguments().isEmpty()) {
        log.write(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments()[0]));
        return 2;
    }
    if (parser.isSet(helpOption)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(versionOption)) {
        std::printf("vardis-relay %s\n", VARDIS_VERSION);
        return 0;
    }
    if (parser.isSet(portOption)) {
        bool ok = false;
        const uint port = parser.value(portOption).toUInt(&ok);
        if (!ok || port > 65535) {
            log.write(QStringLiteral("bad port '%1'").arg(parser.value(portOption)));
            return 2;
        }
        options.port = quint16(port);
    }
    if (parser.isSet(listenOption)) {
        in_addr address{};
        if (::inet_pton(AF_INET, parser.value(listenOption).toLatin1().constData(), &address) !=
            1) {
            log.write(QStringLiteral("bad address '%1'").arg(parser.value(listenOption)));
            return 2;
        }
        options.address = ntohl(address.s_addr);
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char *argv[])
{
    // A reader of stderr or a peer that went away costs a log line or a connection, never the
    // relay.
    ::signal(SIGPIPE, SIG_IGN);
    // One wait in one epoll descriptor per turn, for the loop and every connection alike.
    if (auto *loop = new EpollEventDispatcher; loop->isValid())
        QCoreApplication::setEventDispatcher(loop);
    else
        delete loop;
    raiseDescriptorLimit();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(VARDIS_VERSION));
    RelayLog log;
    Options options;
    if (const std::optional<int> exitCode = parseArguments(application.arguments(), options, log))
        return *exitCode;
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        log.write(QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return 1;
    }
    handleSignal(SIGINT, onSignal);
    handleSignal(SIGTERM, onSignal);
    // Started to outlive its terminal (nohup): a hangup stays ignored.
    struct sigaction hangup
    {
    };
    if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN)
        handleSignal(SIGHUP, onSignal);

    TServerSocket server;
    // Failures read as the window's error box shows them.
    server.setErrorReporter([&log](const ErrorReport &report) { log.write(reportText(report)); });
    server.Port = options.port;
    server.Address = options.address;
    // A burst of joins waits in the system's queue instead of being answered and never taken.
    server.Backlog = SOMAXCONN;
    server.OnClientRead = [&server](TCustomWinSocket *socket) { relayReceived(server, *socket); };
    server.Socket()->OnClientConnect = [&server, &log](TCustomWinSocket *socket) {
        log.write(QStringLiteral("%1 joined, %2")
                      .arg(peerName(socket), connectionCount(server.Socket()->ActiveConnections())),
                  RelayLog::Kind::Join);
    };
    server.Socket()->OnClientDisconnect = [&server, &log](TCustomWinSocket *socket) {
        log.write(QStringLiteral("%1 left, %2")
                      .arg(peerName(socket), connectionCount(server.Socket()->ActiveConnections())),
                  RelayLog::Kind::Leave);
    };
    // Told here, once; the connection closes and its leaving follows.
    server.Socket()->OnClientError = [&log](TCustomWinSocket *socket, ErrorEvent event, int &code) {
        log.write(QStringLiteral("%1 %2 (error %3)")
                      .arg(peerName(socket), failureReason(event, code))
                      .arg(code),
                  RelayLog::Kind::PeerFailure);
        code = 0;
    };
    try {
        server.Open();
    } catch (const ESocketError &error) {
        // Binding and listening are one step to an operator: taking the address and port.
        const bool listening =
            error.api() == QLatin1String("bind") || error.api() == QLatin1String("listen");
        const QString where = QStringLiteral("listen on %1 port %2")
                                  .arg(addressText(options.address))
                                  .arg(options.port);
        log.write(listening ? cannotText(where, error.failure())
                            : reportText({error.message(), error.failure(), error.api()}));
        return 1;
    }
    log.write(QStringLiteral("listening on %1 port %2")
                  .arg(server.Socket()->localAddress())
                  .arg(server.Socket()->localPort()));

    QDeadlineTimer stopDeadline;
    QTimer delivering;
    delivering.setInterval(50);
    const auto close = [&] {
        delivering.stop();
        log.write(closingLine(*server.Socket()));
        QCoreApplication::quit();
    };
    QObject::connect(&delivering, &QTimer::timeout, &application, [&] {
        if (stopDeadline.hasExpired() || !server.Socket()->isDelivering(stoppedReaderMs))
            close();
    });
    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &application, [&] {
        char signal = 0;
        if (::read(signalPipe[0], &signal, 1) != 1)
            return;
        // A second signal does not wait for the first one's delivery.
        if (delivering.isActive()) {
            close();
            return;
        }
        server.Socket()->stopReceiving();
        log.write(stopLine(signal));
        stopDeadline.setRemainingTime(stopDeliveryMs);
        delivering.start();
    });
    // Leaving main destroys the server: every connection closes, the newest first.
    return application.exec();
}
