#include "epolldispatcher.h"
#include "eventguard.h"
#include "relay.h"
#include "serversocket.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace {

// SIGINT and SIGTERM end the loop through a pipe, so the relay closes every connection in its
// own thread and order. The byte written is the signal's number.
int signalPipe[2] = {-1, -1};

void onSignal(int signal)
{
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// One line on stderr for each event: what an operator reads in the journal. Chat text never
// appears here.
void logLine(const QString &text)
{
    std::fprintf(stderr, "vardis-relay: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

QString peerName(const TCustomWinSocket *socket)
{
    return QStringLiteral("%1 port %2").arg(socket->RemoteAddress()).arg(socket->RemotePort());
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

QString signalName(int signal)
{
    return signal == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM");
}

struct Options
{
    quint16 port = 10000;
    quint32 address = 0;
};

// Returns the exit code when the program should end at once: 0 after --help or --version,
// 2 after a bad argument.
std::optional<int> parseArguments(const QStringList &arguments, Options &options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Relays the chat of the game table without a window: every chunk that "
                       "arrives on a connection goes, unchanged, to every connection."));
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
        logLine(parser.errorText());
        return 2;
    }
    if (!parser.positionalArguments().isEmpty()) {
        logLine(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments()[0]));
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
            logLine(QStringLiteral("bad port '%1'").arg(parser.value(portOption)));
            return 2;
        }
        options.port = quint16(port);
    }
    if (parser.isSet(listenOption)) {
        in_addr address{};
        if (::inet_pton(AF_INET, parser.value(listenOption).toLatin1().constData(), &address) !=
            1) {
            logLine(QStringLiteral("bad address '%1'").arg(parser.value(listenOption)));
            return 2;
        }
        options.address = ntohl(address.s_addr);
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char *argv[])
{
    // One wait in one epoll descriptor per turn, for the loop and every connection alike.
    if (auto *loop = new EpollEventDispatcher; loop->isValid())
        QCoreApplication::setEventDispatcher(loop);
    else
        delete loop;
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(VARDIS_VERSION));
    Options options;
    if (const std::optional<int> exitCode = parseArguments(application.arguments(), options))
        return *exitCode;
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("vardis-relay: pipe");
        return 1;
    }
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    TServerSocket server;
    // Failures read as the window's error box shows them.
    server.setErrorReporter([](const QString &message) { logLine(withFullStop(message)); });
    server.Port = options.port;
    server.Address = options.address;
    server.OnClientRead = [&server](TCustomWinSocket *socket) { relayReceived(server, *socket); };
    server.Socket()->OnClientConnect = [&server](TCustomWinSocket *socket) {
        logLine(QStringLiteral("%1 joined, %2")
                    .arg(peerName(socket), connectionCount(server.Socket()->ActiveConnections())));
    };
    server.Socket()->OnClientDisconnect = [&server](TCustomWinSocket *socket) {
        logLine(QStringLiteral("%1 left, %2")
                    .arg(peerName(socket), connectionCount(server.Socket()->ActiveConnections())));
    };
    // Told here, once; the connection closes and its leaving follows.
    server.Socket()->OnClientError = [](TCustomWinSocket *socket, ErrorEvent event, int &code) {
        logLine(QStringLiteral("%1 %2 (error %3)")
                    .arg(peerName(socket), failureReason(event, code))
                    .arg(code));
        code = 0;
    };
    try {
        server.Open();
    } catch (const ESocketError &error) {
        logLine(withFullStop(error.message()));
        return 1;
    }
    logLine(QStringLiteral("listening on %1 port %2")
                .arg(server.Socket()->localAddress())
                .arg(server.Socket()->localPort()));

    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &application, [&] {
        char signal = 0;
        if (::read(signalPipe[0], &signal, 1) != 1)
            return;
        logLine(
            QStringLiteral("%1: closing %2, then the listener")
                .arg(signalName(signal), connectionCount(server.Socket()->ActiveConnections())));
        QCoreApplication::quit();
    });
    // Leaving main destroys the server: every connection closes, the newest first, then the
    // listener.
    return application.exec();
}
