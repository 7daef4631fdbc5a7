/*
 * Connects to the first of several addresses that answers: attempts start one after another, a
 * delay apart or as soon as one fails, and several may be waiting together. start() orders the
 * addresses and startNext() opens the attempts, whose outcome onWritable() reads when the loop
 * reports a descriptor writable. The first to connect goes to the won callback through win(),
 * which closes the rest. When no address or attempt is left, or the deadline passes,
 * finishIfLost() posts the last error to the lost callback. Descriptors in m_attempts and
 * m_spareSocket belong to this object until win() hands one over.
 */
#include "connectrace.h"

#include "liveness.h"
#include "socketreadiness.h"
#include "streamsocket.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

ConnectRace::ConnectRace(ErrorReporter reporter, QObject *parent)
    : QObject(parent), m_reporter(std::move(reporter))
{
    m_delay.setSingleShot(true);
    connect(&m_delay, &QTimer::timeout, this,
            [this] { runGuarded(m_reporter, [this] { startNext(); }); });
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this,
            [this] { runGuarded(m_reporter, [this] { giveUp(); }); });
}

ConnectRace::~ConnectRace()
{
    closeAll();
}

// The family of the first address leads and the two families then alternate, so a family that does
// not work costs one delay, not one per address. With A1 and A2 of one family and B1 of the other,
// A1 A2 B1 becomes A1 B1 A2. An empty list gives an empty result, as the loop that calls first()
// has no pass.
QList<SocketAddress> ConnectRace::interleaved(const QList<SocketAddress> &addresses)
{
    QList<SocketAddress> first;
    QList<SocketAddress> other;
    for (const SocketAddress &address : addresses)
        (address.family() == addresses.first().family() ? first : other).append(address);
    QList<SocketAddress> result;
    for (qsizetype i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size())
            result.append(first.at(i));
        if (i < other.size())
            result.append(other.at(i));
    }
    return result;
}

bool ConnectRace::isOutcome(int error)
{
    return error == ECONNREFUSED || error == ETIMEDOUT || error == EHOSTUNREACH ||
           error == ENETUNREACH || error == EAFNOSUPPORT || error == EADDRNOTAVAIL ||
           error == ENETDOWN || error == EHOSTDOWN;
}

// Takes over firstSocket, which is closed here if no attempt uses it. The deadline covers the
// whole race, not each attempt. A connection made at once calls won before this returns, while a
// loss is told later from the loop.
void ConnectRace::start(const QList<SocketAddress> &addresses, int firstSocket, Won won, Lost lost)
{
    m_addresses = interleaved(addresses);
    m_spareSocket = firstSocket;
    m_won = std::move(won);
    m_lost = std::move(lost);
    m_deadline.start(Liveness::UserTimeoutMs);
    startNext();
}

// Dropping the callbacks also silences a loss already posted, since the posted call looks at
// m_lost only when it runs.
void ConnectRace::abandon()
{
    m_won = nullptr;
    m_lost = nullptr;
    m_delay.stop();
    m_deadline.stop();
    closeAll();
}

// Returns a socket the caller must close, or -1 with the reason in errno, which startNext() reads
// straight after.
int ConnectRace::socketFor(const SocketAddress &address)
{
    // The fresh socket serves either family when it is IPv6, which takes IPv4 peers too.
    const SocketAddress::Family spare = localAddressOf(m_spareSocket).family();
    if (spare == address.family() || spare == SocketAddress::Family::IPv6)
        return std::exchange(m_spareSocket, -1);
    // A family the system refuses must not end the race, so the exception becomes an errno and the
    // next address gets its turn.
    try {
        return newStreamSocket(address.family());
    } catch (const ESocketError &error) {
        errno = error.failure().systemError;
        return -1;
    }
}

void ConnectRace::startNext()
{
    // Each failure at once moves on at once; the first attempt that waits holds the rest off.
    while (m_next < m_addresses.size()) {
        const SocketAddress address = m_addresses.at(m_next++);
        const int fd = socketFor(address);
        if (fd < 0) {
            m_lastError = errno;
            continue;
        }
        sockaddr_storage system{};
        // An IPv6 socket reaches an IPv4 peer only by its mapped form, ::ffff:a.b.c.d. The attempt
        // still records the address as given, and that is what won receives.
        const bool mapped = localAddressOf(fd).family() != address.family();
        const socklen_t length = (mapped ? address.mappedToIpv6() : address).toSystem(system);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&system), length) == 0) {
            // Recorded although already connected, because win() looks up the peer's address here.
            // Id 0 means there is no watch to remove.
            m_attempts.push_back({fd, 0, address});
            win(fd);
            return;
        }
        if (errno != EINPROGRESS) {
            // A machine without that family's addresses cannot take it at all.
            m_lastError = errno == EADDRNOTAVAIL && address.family() == SocketAddress::Family::IPv6
                              ? EAFNOSUPPORT
                              : errno;
            ::close(fd);
            continue;
        }
        SocketReadiness &readiness = SocketReadiness::current();
        const quint64 id = readiness.add(
            fd, [this, fd](bool) { runGuarded(m_reporter, [this, fd] { onWritable(fd); }); });
        m_attempts.push_back({fd, id, address});
        // Only writability is asked for: a socket that is connecting becomes writable both when it
        // succeeds and when it fails.
        readiness.want(id, false, true);
        if (m_next < m_addresses.size())
            m_delay.start(AttemptDelayMs);
        return;
    }
    // Reached when the addresses have run out; it does nothing while earlier attempts still wait.
    finishIfLost();
}

void ConnectRace::onWritable(int fd)
{
    int error = 0;
    socklen_t length = sizeof(error);
    // SO_ERROR holds how the connect ended, 0 meaning connected.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0)
        attemptFailed(fd, error);
    else
        win(fd);
}

void ConnectRace::attemptFailed(int fd, int error)
{
    m_lastError = error;
    const auto found = std::find_if(m_attempts.begin(), m_attempts.end(),
                                    [fd](const Attempt &attempt) { return attempt.fd == fd; });
    if (found != m_attempts.end()) {
        close(*found);
        m_attempts.erase(found);
    }
    m_delay.stop();
    startNext();
}

void ConnectRace::giveUp()
{
    m_delay.stop();
    // With m_next at the end no further attempt can start. The timeout then replaces whatever
    // error an earlier address left.
    m_next = m_addresses.size();
    closeAll();
    m_lastError = ETIMEDOUT;
    finishIfLost();
}

void ConnectRace::win(int fd)
{
    m_delay.stop();
    m_deadline.stop();
    SocketAddress peer;
    for (Attempt &attempt : m_attempts) {
        if (attempt.fd == fd) {
            peer = attempt.address;
            // Unwatched and handed over, not closed.
            if (attempt.watchId != 0)
                SocketReadiness::current().remove(attempt.watchId);
            attempt.fd = -1;
            attempt.watchId = 0;
        }
    }
    closeAll();
    m_addresses.clear();
    // Taken out before the call, so it is told once. Without a taker the connected descriptor
    // would leak, so it is closed.
    if (Won won = std::exchange(m_won, nullptr))
        won(fd, peer);
    else
        ::close(fd);
}

void ConnectRace::close(Attempt &attempt)
{
    // Unwatched before the descriptor closes, so nothing is told for a reused number.
    if (attempt.watchId != 0) {
        if (SocketReadiness *readiness = SocketReadiness::existing())
            readiness->remove(attempt.watchId);
    }
    if (attempt.fd >= 0)
        ::close(attempt.fd);
    attempt = {};
}

void ConnectRace::closeAll()
{
    for (Attempt &attempt : m_attempts)
        close(attempt);
    m_attempts.clear();
    // The spare is still here if no attempt took it; -1 afterwards keeps a second call, as from
    // the destructor after abandon(), from closing a reused number.
    if (m_spareSocket >= 0)
        ::close(m_spareSocket);
    m_spareSocket = -1;
}

void ConnectRace::finishIfLost()
{
    if (!m_attempts.empty() || m_lostPosted)
        return;
    m_deadline.stop();
    closeAll();
    // Told from the loop, like the outcome of any attempt that waited.
    m_lostPosted = true;
    // An empty address list leaves no error of its own, so the loss is then told as a refusal.
    const int error = m_lastError != 0 ? m_lastError : ECONNREFUSED;
    QMetaObject::invokeMethod(
        this,
        [this, error] {
            runGuarded(m_reporter, [this, error] {
                if (Lost lost = std::exchange(m_lost, nullptr))
                    lost(error);
            });
        },
        Qt::QueuedConnection);
}
