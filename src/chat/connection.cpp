#include "connection.h"

#include "liveness.h"

#include <cerrno>
#include <utility>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

ssize_t receiveInto(int fd, char *buffer, int limit)
{
    return ::recv(fd, buffer, size_t(limit), MSG_DONTWAIT);
}

} // namespace

TCustomWinSocket::TCustomWinSocket(QObject *parent) : QObject(parent) {}

TCustomWinSocket::~TCustomWinSocket()
{
    // What was corked was accepted from the caller: it leaves before the socket closes.
    if (m_corked && m_state == State::Connected)
        m_pending.sendTo(m_fd, m_handedToSystem);
    Close();
}

void TCustomWinSocket::adopt(int fd)
{
    Close();
    m_fd = fd;
    m_state = State::Opened;
    m_failing = false;
    // Small sends are corked instead (see SendText), so Nagle's rule would only add a wait for
    // the far end's acknowledgement.
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (m_systemUnsentLimit > 0) {
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &m_systemUnsentLimit,
                     sizeof(m_systemUnsentLimit));
    }
}

void TCustomWinSocket::adoptConnected(int fd)
{
    adopt(fd);
    m_state = State::Connected;
    detectVanishedPeer();
    watch(true, false);
}

void TCustomWinSocket::detectVanishedPeer()
{
    // Only once established: an attempt to connect keeps the system's own bound.
    const int on = 1;
    const int idle = Liveness::KeepIdleSeconds;
    const int interval = Liveness::KeepIntervalSeconds;
    const int count = Liveness::KeepCount;
    const unsigned userTimeout = Liveness::UserTimeoutMs;
    ::setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout));
}

void TCustomWinSocket::Close()
{
    ++m_generation;
    // Unwatched before the descriptor closes, so nothing is told for a reused number.
    if (m_watchId != 0) {
        if (SocketReadiness *readiness = SocketReadiness::existing())
            readiness->remove(m_watchId);
        m_watchId = 0;
    }
    m_watchingRead = m_watchingWrite = false;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_state = State::Closed;
    m_pending.clear();
    m_inReadEvent = false;
    m_arrived.clear();
    m_handedToSystem = 0;
    if (m_unacknowledged)
        m_unacknowledged->clear();
    if (m_corked) {
        m_corked = false;
        SendCork::current().release(this);
    }
}

void TCustomWinSocket::watch(bool read, bool write)
{
    if (m_fd < 0)
        return;
    if (m_watchId == 0) {
        m_watchId = SocketReadiness::current().add(m_fd, [this](bool readable) {
            runGuarded(m_reporter, [this, readable] { readable ? onReadable() : onWritable(); });
        });
    }
    m_watchingRead = read && !m_readPaused && !m_readStopped;
    m_watchingWrite = write;
    SocketReadiness::current().want(m_watchId, m_watchingRead, m_watchingWrite);
}

void TCustomWinSocket::watchRead(bool read)
{
    if (m_watchId != 0 && read != m_watchingRead)
        watch(read, m_watchingWrite);
}

void TCustomWinSocket::watchWrite(bool write)
{
    if (m_watchId != 0 && write != m_watchingWrite)
        watch(m_watchingRead, write);
}

void TCustomWinSocket::applyReadWatch()
{
    if (!m_inReadEvent)
        watchRead(m_state == State::Connected && !m_readPaused && !m_readStopped);
}

void TCustomWinSocket::setReadingPaused(bool paused)
{
    if (m_readPaused == paused)
        return;
    m_readPaused = paused;
    applyReadWatch();
}

void TCustomWinSocket::stopReading()
{
    m_readStopped = true;
    applyReadWatch();
    // The least the system allows: the window it offers the far end closes once that little
    // has come, and nothing more is acknowledged that would be lost at the close.
    const int least = 0;
    if (m_fd >= 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &least, sizeof(least));
}

void TCustomWinSocket::onWritable()
{
    if (m_state == State::Connected) {
        flushPending();
        if (m_state == State::Connected && OnDrain)
            OnDrain(this);
    }
}

void TCustomWinSocket::onReadable()
{
    if (m_state != State::Connected)
        return;
    if (m_inReadEvent) {
        // One notification, one read event: the handler runs a modal dialog, and this socket
        // must not report again from inside it. Switched off only now, as a dialog is rare
        // and each switch costs the loop.
        watchRead(false);
        return;
    }
    // One call takes what came and tells a closed or failed stream apart from data; what an
    // earlier event took and its handler left is offered again first.
    const ssize_t received =
        !m_arrived.isEmpty() ? m_arrived.size() : receiveInto(m_fd, receiveBuffer(), m_chunkLimit);
    if (received > 0) {
        if (m_arrived.isEmpty())
            m_arrived = QByteArray(receiveBuffer(), received); // for the handler's ReceiveText
        readEvent();
        return;
    }
    if (received == 0) {
        closedByPeer();
    } else if (!wouldBlock(errno) && errno != EINTR) {
        // A reset or abort is not a live connection: report it, then close.
        failAsync(ErrorEvent::Disconnect, errno);
    }
}

void TCustomWinSocket::readEvent()
{
    const quint64 generation = m_generation;
    m_inReadEvent = true;
    struct Reenable
    {
        TCustomWinSocket *socket;
        quint64 generation;
        ~Reenable()
        {
            if (socket->m_generation == generation) {
                socket->m_inReadEvent = false;
                socket->applyReadWatch();
            }
        }
    } reenable{this, generation};
    if (OnRead)
        OnRead(this);
    else
        ReceiveText(); // nobody reads: drop it
}

void TCustomWinSocket::closedByPeer()
{
    Close();
    if (OnDisconnect)
        OnDisconnect(this);
}

QByteArray TCustomWinSocket::ReceiveText()
{
    if (m_state != State::Connected)
        return {};
    // What the read event took comes first; more may have come since.
    if (!m_arrived.isEmpty()) {
        m_takenBytes += m_arrived.size();
        return std::exchange(m_arrived, QByteArray());
    }
    const ssize_t received = receiveInto(m_fd, receiveBuffer(), m_chunkLimit);
    if (received < 0) {
        if (!wouldBlock(errno) && errno != EINTR)
            fail(ErrorEvent::Receive, SocketFailure::fromErrno(errno), QStringLiteral("recv"));
        return {};
    }
    // An end of stream is the read event's to tell.
    m_takenBytes += received;
    return QByteArray(receiveBuffer(), received);
}
