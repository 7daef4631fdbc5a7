// The relay driven by a script of peer actions over real loopback sockets: joins, chunks,
// floods, peers that stop reading, resets and closes. Afterwards every peer that kept reading
// holds exactly what was relayed after it joined, and only live peers remain in the list.
#include "relay.h"
#include "serversocket.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QCoreApplication *application = nullptr;

constexpr size_t maxPeers = 12;
constexpr qsizetype maxFloodBytes = 8 * 1024 * 1024;
constexpr int settleMs = 10000;

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "relay: %s\n", what);
        std::abort();
    }
}

// A raw client of the relay. It sends what it is given in order, however slowly the relay
// takes it, and reads everything while it reads at all.
struct Peer
{
    int fd = -1;
    quint16 port = 0;
    bool reading = true;
    // Stopped reading at some point, or closed: what it gets is no longer checked.
    bool wellBehaved = true;
    QByteArray outbox;
    QByteArray received;

    ~Peer() { drop(true); }

    bool connectTo(quint16 relayPort, bool smallBuffer)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        if (smallBuffer) {
            const int size = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(relayPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 &&
            errno != EINPROGRESS)
            return false;
        socklen_t length = sizeof(address);
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        port = ntohs(address.sin_port);
        return true;
    }

    void pump()
    {
        if (fd < 0)
            return;
        while (!outbox.isEmpty()) {
            const ssize_t sent =
                ::send(fd, outbox.constData(), size_t(outbox.size()), MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                outbox.clear(); // shut down by this end or cut by the relay
            if (sent <= 0)
                break;
            outbox.remove(0, sent);
        }
        while (reading) {
            char buffer[65536];
            const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                // The relay cut a peer that kept reading: its bytes are lost.
                if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    check(!wellBehaved, "the relay closed a peer that kept reading");
                break;
            }
            received.append(buffer, got);
        }
    }

    void drop(bool reset)
    {
        if (fd < 0)
            return;
        if (reset) {
            const linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
        }
        ::close(fd);
        fd = -1;
        wellBehaved = false;
    }
};

struct Driver
{
    TServerSocket server;
    std::vector<std::unique_ptr<Peer>> peers;
    // Everything relayed, and for each peer's port how much of it had been relayed when the
    // relay first showed the peer's connection in its list.
    QByteArray relayed;
    std::map<quint16, qsizetype> joinedAt;
    qsizetype flooded = 0;

    Driver()
    {
        server.Port = 0;
        // Failures the relay reports (a cut peer, a reset) are expected here; crashes are not.
        server.setErrorReporter([](const ErrorReport &) {});
        server.OnClientRead = [this](TCustomWinSocket *socket) {
            const QByteArray chunk = socket->ReceiveText();
            noteConnections();
            relayed += chunk;
            relayChunk(*server.Socket(), chunk);
        };
        server.Open();
    }

    void noteConnections()
    {
        TServerWinSocket *list = server.Socket();
        for (int i = 0; i < list->ActiveConnections(); ++i) {
            TCustomWinSocket *connection = list->Connections(i);
            if (connection->isOpen())
                joinedAt.try_emplace(connection->RemotePort(), relayed.size());
        }
    }

    void pump()
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        noteConnections();
        for (auto &peer : peers)
            peer->pump();
    }

    qsizetype expectedSize(const Peer &peer) const
    {
        const auto found = joinedAt.find(peer.port);
        return found == joinedAt.end() ? 0 : relayed.size() - found->second;
    }

    // Closed connections are released, well-behaved peers still listed and all caught up.
    bool settled()
    {
        std::map<quint16, const Peer *> open;
        for (const auto &peer : peers) {
            if (peer->fd < 0)
                continue;
            if (peer->wellBehaved && !peer->outbox.isEmpty())
                return false;
            open[peer->port] = peer.get();
        }
        TServerWinSocket *list = server.Socket();
        int listedWellBehaved = 0;
        for (int i = 0; i < list->ActiveConnections(); ++i) {
            TCustomWinSocket *connection = list->Connections(i);
            if (!connection->isOpen())
                return false;
            const auto found = open.find(connection->RemotePort());
            if (found == open.end())
                return false;
            listedWellBehaved += found->second->wellBehaved ? 1 : 0;
        }
        int wellBehaved = 0;
        for (const auto &peer : peers) {
            if (!peer->wellBehaved)
                continue;
            ++wellBehaved;
            if (peer->received.size() < expectedSize(*peer))
                return false;
        }
        return listedWellBehaved == wellBehaved;
    }

    // What a failed run leaves behind, to tell a lost byte from a peer left in the list.
    void describe()
    {
        TServerWinSocket *list = server.Socket();
        std::fprintf(stderr, "relayed %lld bytes; %d listed\n", qlonglong(relayed.size()),
                     list->ActiveConnections());
        for (int i = 0; i < list->ActiveConnections(); ++i) {
            TCustomWinSocket *connection = list->Connections(i);
            std::fprintf(stderr, "  listed: open %d, peer port %u, %lld unsent\n",
                         int(connection->isOpen()), connection->RemotePort(),
                         qlonglong(connection->pendingBytes()));
        }
        for (const auto &peer : peers)
            std::fprintf(stderr,
                         "  peer port %u: open %d, well-behaved %d, %lld to send, %lld of %lld "
                         "received\n",
                         peer->port, int(peer->fd >= 0), int(peer->wellBehaved),
                         qlonglong(peer->outbox.size()), qlonglong(peer->received.size()),
                         qlonglong(expectedSize(*peer)));
    }

    void settle()
    {
        // Peers that stopped reading read again, or the relay may wait on them forever.
        for (auto &peer : peers)
            peer->reading = true;
        const QDeadlineTimer deadline(settleMs);
        while (!settled()) {
            if (deadline.hasExpired())
                describe();
            check(!deadline.hasExpired(), "the relay did not settle");
            pump();
        }
        for (const auto &peer : peers) {
            if (peer->wellBehaved && peer->received != relayed.right(expectedSize(*peer))) {
                describe();
                check(false, "a peer that kept reading did not get exactly what was relayed");
            }
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    application = new QCoreApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    Driver driver;
    const quint16 relayPort = driver.server.Socket()->localPort();
    check(relayPort != 0, "the relay does not listen");
    auto &peers = driver.peers;
    const auto pickPeer = [&]() -> Peer * {
        if (peers.empty())
            return nullptr;
        return peers[input.ConsumeIntegralInRange<size_t>(0, peers.size() - 1)].get();
    };

    // Waiting is what makes a run slow: at most this much of it in one run.
    int waitBudgetMs = 1500;
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange(0, 9)) {
        case 0:
            if (peers.size() < maxPeers) {
                auto peer = std::make_unique<Peer>();
                if (peer->connectTo(relayPort, input.ConsumeBool())) {
                    // A port of an earlier peer may come round again.
                    driver.joinedAt.erase(peer->port);
                    peers.push_back(std::move(peer));
                }
            }
            break;
        case 1:
            if (Peer *peer = pickPeer()) {
                const std::string bytes =
                    input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(1, 512));
                peer->outbox.append(bytes.data(), qsizetype(bytes.size()));
            }
            break;
        case 2:
            // Enough to fill the system's buffers and make a queue slow.
            if (Peer *peer = pickPeer(); peer && driver.flooded < maxFloodBytes) {
                const int bytes = input.ConsumeIntegralInRange(1, 64) * 32768;
                peer->outbox.append(QByteArray(bytes, char(input.ConsumeIntegral<uint8_t>())));
                driver.flooded += bytes;
            }
            break;
        case 3:
            if (Peer *peer = pickPeer()) {
                peer->reading = false;
                peer->wellBehaved = false;
            }
            break;
        case 4:
            if (Peer *peer = pickPeer())
                peer->reading = true;
            break;
        case 5:
            if (Peer *peer = pickPeer())
                peer->drop(true);
            break;
        case 6:
            if (Peer *peer = pickPeer())
                peer->drop(false);
            break;
        case 7:
            if (Peer *peer = pickPeer(); peer && peer->fd >= 0) {
                ::shutdown(peer->fd, SHUT_WR);
                peer->wellBehaved = false;
            }
            break;
        case 8:
            for (int i = input.ConsumeIntegralInRange(1, 16); i > 0; --i)
                driver.pump();
            break;
        default: {
            // Time passes: a slow peer that stopped reading is cut after FlowControl::StalledMs.
            const int ms = std::min(input.ConsumeIntegralInRange(1, 700), waitBudgetMs);
            waitBudgetMs -= ms;
            const QDeadlineTimer wait(ms);
            while (!wait.hasExpired())
                driver.pump();
            break;
        }
        }
        driver.pump();
    }
    driver.settle();
    // Resets leave nothing in TIME_WAIT across millions of runs.
    for (auto &peer : peers)
        peer->drop(true);
    const QDeadlineTimer deadline(settleMs);
    while (driver.server.Socket()->ActiveConnections() > 0) {
        check(!deadline.hasExpired(), "closed peers stay in the relay's list");
        driver.pump();
    }
    return 0;
}
