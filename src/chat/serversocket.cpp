#include "serversocket.h"

#include "socketreadiness.h"
#include "streamsocket.h"

#include <QDeadlineTimer>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Joins are taken a few dozen a turn, the rest wait in the system's queue: every chunk of a
// turn goes to every connection in the list, so a queue of joins that all fail at once (peers
// that send and reset) costs each failure a pass over the few taken with it, not over the
// whole queue, and joins that come as fast as they are taken cannot keep the loop from the
// others' reads and writes.
constexpr int acceptsPerTurn = 64;
// While out of descriptors, how long to wait before trying again if nothing is released.
constexpr int acceptRetryMs = 1000;

int descriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<int>::max();
    return int(std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int>::max()));
}

// Descriptors the process holds under the limit; numbers above it take nothing from it.
int descriptorsOpenBelow(int limit)
{
    DIR *directory = ::opendir("/proc/self/fd");
    if (!directory)
        return 0;
    int count = 0;
    while (const dirent *entry = ::readdir(directory)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && !*end && fd < limit && fd != ::dirfd(directory))
            ++count;
    }
    ::closedir(directory);
    return count;
}

// A socket bound to address and listening; raises ESocketError naming the call that failed.
int listeningSocket(const SocketAddress &listenAddress, int backlog)
{
    const int fd = newStreamSocket(listenAddress.family());
    // Lets a new host start while old connections linger in TIME_WAIT; Linux still refuses a
    // port that another socket listens on.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));

    sockaddr_storage address{};
    const socklen_t length = listenAddress.toSystem(address);
    const char *failedCall = nullptr;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0)
        failedCall = "bind";
    else if (::listen(fd, backlog) != 0)
        failedCall = "listen";
    if (failedCall) {
        const int error = errno;
        ::close(fd);
        throw ESocketError(SocketFailure::fromErrno(error), QString::fromLatin1(failedCall));
    }
    return fd;
}

bool isOutOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

TServerWinSocket::TServerWinSocket(QObject *parent) : QObject(parent) {}

TServerWinSocket::~TServerWinSocket()
{
    // Newest first, then the listening socket; Close() inside the destructor reports nothing.
    // The list is the connections' one owner: they have no parent.
    while (!m_connections.empty()) {
        delete m_connections.back();
        m_connections.pop_back();
    }
    if (m_watchId != 0) {
        if (SocketReadiness *readiness = SocketReadiness::existing())
            readiness->remove(m_watchId);
    }
    if (m_fd >= 0)
        ::close(m_fd);
}

SocketAddress TServerWinSocket::localAddress() const
{
    return localAddressOf(m_fd);
}

void TServerWinSocket::listen(const SocketAddress &listenAddress, int backlog)
{
    // Made first: its descriptor is the program's, counted below with the others.
    SocketReadiness &readiness = SocketReadiness::current();
    int fd = -1;
    try {
        fd = listeningSocket(listenAddress, backlog);
    } catch (const ESocketError &error) {
        // Every interface of a machine without IPv6: every interface of IPv4, then.
        const bool noIpv6 = error.failure().systemError == EAFNOSUPPORT ||
                            error.failure().systemError == EADDRNOTAVAIL;
        if (!listenAddress.isAny() || listenAddress.family() != SocketAddress::Family::IPv6 ||
            !noIpv6)
            throw;
        fd = listeningSocket(SocketAddress::any(SocketAddress::Family::IPv4, listenAddress.port()),
                             backlog);
    }
    const quint64 watchId =
        readiness.add(fd, [this](bool) { runGuarded(m_reporter, [this] { onAcceptable(); }); });
    try {
        readiness.want(watchId, true, false);
    } catch (...) {
        readiness.remove(watchId);
        ::close(fd);
        throw;
    }
    m_fd = fd;
    m_watchId = watchId;
    m_accepting = true;
    m_otherDescriptors = descriptorsOpenBelow(descriptorLimit());
}

void TServerWinSocket::onAcceptable()
{
    // Until the queue is empty: a join left queued waits for the next turn, and one that
    // finds the queue full is answered by the system alone and never accepted.
    for (int i = 0; i < acceptsPerTurn; ++i) {
        // Checked before taking one: a retry that accepted first would eat into the reserve
        // by one descriptor each time.
        if (atDescriptorReserve()) {
            stallAccepting(EMFILE);
            return;
        }
        if (!acceptNext())
            return;
    }
}

bool TServerWinSocket::acceptNext()
{
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof(peer);
    const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr *>(&peer), &peerLength,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return acceptFailed(errno);
    const SocketAddress address =
        SocketAddress::fromSystem(reinterpret_cast<const sockaddr *>(&peer), peerLength);
    if (OnAdmit && !OnAdmit(address)) {
        // Nothing kept for it, not even a TIME_WAIT.
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        ::close(fd);
        return true;
    }
    addConnection(fd, address);
    return true;
}

bool TServerWinSocket::acceptFailed(int error)
{
    // Would-block ends the burst, and so does a lack of resources; a connection aborted
    // before it was taken is skipped.
    if (error == EAGAIN || error == EWOULDBLOCK) {
        m_stallReported = false;
        return false;
    }
    if (isOutOfResources(error)) {
        stallAccepting(error);
        return false;
    }
    return true;
}

TCustomWinSocket *TServerWinSocket::newConnection()
{
    auto *connection = new TCustomWinSocket;
    connection->setErrorReporter(
        [this](const ErrorReport &report) { reportError(m_reporter, report); });
    connection->OnRead = [this](TCustomWinSocket *socket) {
        if (OnClientRead)
            OnClientRead(socket);
    };
    connection->OnQueueGrown = [this](TCustomWinSocket *socket) { m_flow.queueGrew(*socket); };
    connection->OnDrain = [this](TCustomWinSocket *socket) { m_flow.queueShrank(*socket); };
    connection->OnError = [this](TCustomWinSocket *socket, ErrorEvent event, int &code) {
        if (OnClientError)
            OnClientError(socket, event, code);
    };
    connection->OnDisconnect = [this](TCustomWinSocket *socket) { releaseLater(socket); };
    return connection;
}

void TServerWinSocket::addConnection(int fd, const SocketAddress &peer)
{
    TCustomWinSocket *connection = newConnection();
    m_flow.admit(connection);
    connection->setChunkLimit(RelayChunkBytes);
    connection->adoptConnected(fd);
    connection->setRemote(peer);
    m_connections.push_back(connection);
    if (OnClientConnect)
        OnClientConnect(connection);
}

bool TServerWinSocket::atDescriptorReserve() const
{
    const int open = int(m_connections.size() - m_closing.size());
    return descriptorLimit() - (m_otherDescriptors + open) <= ReservedDescriptors;
}

void TServerWinSocket::stallAccepting(int error)
{
    // The waiting connection stays queued and would wake the loop at once again: stop
    // watching until descriptors are free, and say so once rather than for every try.
    watchAccepting(false);
    if (!m_acceptRetry) {
        m_acceptRetry = new QTimer(this);
        m_acceptRetry->setSingleShot(true);
        connect(m_acceptRetry, &QTimer::timeout, this,
                [this] { runGuarded(m_reporter, [this] { resumeAccepting(); }); });
    }
    m_acceptRetry->start(acceptRetryMs);
    if (!m_stallReported) {
        m_stallReported = true;
        throw ESocketError(SocketFailure::fromErrno(error), QStringLiteral("accept"));
    }
}

void TServerWinSocket::resumeAccepting()
{
    if (m_watchId == 0 || m_accepting)
        return;
    if (m_acceptRetry)
        m_acceptRetry->stop();
    watchAccepting(true);
}

void TServerWinSocket::watchAccepting(bool accepting)
{
    m_accepting = accepting;
    SocketReadiness::current().want(m_watchId, accepting, false);
}

void TServerWinSocket::releaseLater(TCustomWinSocket *connection)
{
    // One posted release for all that close before it runs: it takes them out of the list in
    // one pass, however many there are.
    m_closing.push_back(connection);
    if (m_releasePosted)
        return;
    m_releasePosted = true;
    QMetaObject::invokeMethod(
        this, [this] { runGuarded(m_reporter, [this] { releaseClosed(); }); },
        Qt::QueuedConnection);
}

void TServerWinSocket::releaseClosed()
{
    m_releasePosted = false;
    const std::vector<TCustomWinSocket *> released = std::exchange(m_closing, {});
    const std::unordered_set<const TCustomWinSocket *> gone(released.begin(), released.end());
    std::erase_if(m_connections,
                  [&gone](const TCustomWinSocket *connection) { return gone.count(connection); });
    // Freed on the next turn: the handlers told below, and those the release came from, may
    // still hold them.
    if (m_released.empty() && !released.empty()) {
        QMetaObject::invokeMethod(
            this, [this] { m_released.clear(); }, Qt::QueuedConnection);
    }
    for (TCustomWinSocket *connection : released) {
        m_released.emplace_back(connection);
        m_flow.forget(connection);
    }
    resumeAccepting();
    // Each leave is told even when a review's cut raises.
    std::optional<ESocketError> failure;
    try {
        m_flow.review();
    } catch (const ESocketError &error) {
        failure = error;
    }
    for (TCustomWinSocket *connection : released) {
        if (OnClientDisconnect)
            OnClientDisconnect(connection);
    }
    if (failure)
        throw *failure;
}

void TServerWinSocket::stopReceiving()
{
    if (m_acceptRetry)
        m_acceptRetry->stop();
    m_accepting = false;
    if (m_watchId != 0) {
        if (SocketReadiness *readiness = SocketReadiness::existing())
            readiness->remove(m_watchId);
        m_watchId = 0;
    }
    // Closed rather than left unwatched: a join now is refused instead of waiting in the
    // queue for a relay that will never take it.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    for (TCustomWinSocket *connection : m_connections)
        connection->stopReading();
    takeWaiting();
    m_flow.restartProgress();
}

void TServerWinSocket::takeWaiting()
{
    // A release is posted, so the list stays as it is while the chunks are relayed.
    for (size_t i = 0; i < m_connections.size(); ++i)
        m_connections[i]->takeWaiting();
}

bool TServerWinSocket::isDelivering(int stalledMs)
{
    bool delivering = false;
    // Every queue is looked at, so that each one's last progress stays current.
    for (const TCustomWinSocket *connection : m_connections) {
        if (!connection->Connected() ||
            (connection->pendingBytes() == 0 && connection->unacknowledgedBytes() <= 0))
            continue;
        if (m_flow.isTaking(connection, stalledMs))
            delivering = true;
    }
    return delivering;
}

TServerSocket::TServerSocket(QObject *parent) : QObject(parent)
{
    m_socket.OnClientRead = [this](TCustomWinSocket *socket) {
        if (OnClientRead)
            OnClientRead(socket);
    };
}

void TServerSocket::Open()
{
    if (Active())
        return;
    m_socket.listen(Address.withPort(Port), Backlog);
}
