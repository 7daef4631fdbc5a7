#include "eventguard.h"
#include "relay.h"
#include "serversocket.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// SIGINT and SIGTERM end the loop through a pipe, so the relay closes every connection in its
// own thread and order.
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

void printUsage(std::FILE *out)
{
    std::fputs("Usage: vardis-relay [--port N]\n"
               "Relays the chat of the game table without a window: every chunk that arrives\n"
               "on a connection goes to every connection.\n"
               "  --port N  TCP port to listen on (default 10000)\n"
               "  --help    show this text\n",
               out);
}

bool parsePort(const char *text, quint16 &port)
{
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!*text || *end || value < 0 || value > 65535)
        return false;
    port = quint16(value);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    quint16 port = 10000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            printUsage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc && parsePort(argv[i + 1], port)) {
            ++i;
            continue;
        }
        std::fprintf(stderr, "vardis-relay: bad argument '%s'\n", argv[i]);
        printUsage(stderr);
        return 2;
    }

    QCoreApplication application(argc, argv);
    setErrorReporter([](const QString &message) {
        std::fprintf(stderr, "vardis-relay: %s\n", message.toLocal8Bit().constData());
    });

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("vardis-relay: pipe");
        return 1;
    }
    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &application,
                     &QCoreApplication::quit);
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    int exitCode = 0;
    {
        TServerSocket server;
        server.Port = port;
        server.OnClientRead = [&server](TCustomWinSocket *socket) {
            relayChunk(*server.Socket(), socket->ReceiveText());
        };
        try {
            server.Open();
        } catch (const ESocketError &error) {
            std::fprintf(stderr, "vardis-relay: %s\n", error.message().toLocal8Bit().constData());
            return 1;
        }
        std::printf("vardis-relay: listening on port %u\n", unsigned(server.Socket()->localPort()));
        std::fflush(stdout);
        exitCode = application.exec();
    }
    return exitCode;
}
