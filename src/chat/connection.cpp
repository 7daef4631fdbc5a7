#include "connection.h"

#include "epolldispatcher.h"
#include "flowcontrol.h"
#include "liveness.h"
#include "socketreadiness.h"
#include "streamsocket.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <utility>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

qint64 steadyNowMs()
{
    return QDeadlineTimer::current().deadline();
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Errors of connect() that are the outcome of the attempt rather than a refusal to start it;
// they are reported like a connect notification that carries the error.
bool isConnectOutcome(int error)
{
    return error == ECONNREFUSED || error == ETIMEDOUT || error == EHOSTUNREACH ||
           error == ENETUNREACH;
}

// Sends are corked for the rest of the loop's turn: each waits in its connection's queue, and
// every corked connection sends its queue in one call just before the loop waits again. Where
// no loop runs (events processed by hand), an event posted by the first cork ends the turn. A
// relay pass that brings one connection several chunks costs it one call, as it does a single
// chunk.
std::deque<TCustomWinSocket *> corkedConnections; // in the order they corked
bool uncorkPosted = false;
QPointer<QAbstractEventDispatcher> hookedDispatcher;
EpollEventDispatcher *hookedLoop = nullptr; // hookedDispatcher, when it is that loop

// Where every read lands before it is copied out at its own size: one buffer for the thread's
// sockets, as large as one read may take.
char receiveBuffer[FlowControl::MaxChunkBytes];

ssize_t receiveInto(int fd)
{
    return ::recv(fd, receiveBuffer, sizeof(receiveBuffer), MSG_DONTWAIT);
}

// Sends of the queue per call, at most.
constexpr int gatherParts = 64;

// Connections sent to between two looks for what else came in a long run of sends.
constexpr int sendsBetweenLooks = 16;

quint64 atOnceTurn = 0;
int sentAtOnceThisTurn = 0;

// A turn whose wait brought a single event has nothing to gather: a relay pass gives each
// connection one chunk. Its first sends leave at once, so the line's first readers do not wait
// for the whole pass; the rest of a longer run is corked and looks for more between batches.
bool sendsAtOnce()
{
    const quint64 turn = hookedLoop ? hookedLoop->loneEventTurn() : 0;
    if (turn == 0)
        return false;
    if (turn != atOnceTurn) {
        atOnceTurn = turn;
        sentAtOnceThisTurn = 0;
    }
    return ++sentAtOnceThisTurn <= sendsBetweenLooks;
}

} // namespace

TCustomWinSocket::TCustomWinSocket(QObject *parent) : QObject(parent) {}

TCustomWinSocket::~TCustomWinSocket()
{
    // What was corked was accepted from the caller: it leaves before the socket closes.
    if (m_corked && m_state == State::Connected)
        sendPending();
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
    m_pendingOffset = 0;
    m_pendingSize = 0;
    m_inReadEvent = false;
    m_arrived.clear();
    m_handedToSystem = 0;
    m_unacknowledged.clear();
    if (m_corked) {
        m_corked = false;
        std::erase(corkedConnections, this);
    }
}

bool TCustomWinSocket::cork()
{
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher || !QCoreApplication::instance())
        return false; // no loop to end the turn: nothing is corked
    if (m_corked)
        return true;
    if (dispatcher != hookedDispatcher) {
        hookedDispatcher = dispatcher;
        hookedLoop = dynamic_cast<EpollEventDispatcher *>(dispatcher);
        uncorkPosted = false; // what an earlier loop had posted went with it
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher,
                         &TCustomWinSocket::uncorkAll);
    }
    if (sendsAtOnce())
        return false;
    // A running loop always passes by aboutToBlock; posting would only wake it once more.
    if (QThread::currentThread()->loopLevel() == 0)
        postUncork(dispatcher);
    m_corked = true;
    corkedConnections.push_back(this);
    return true;
}

void TCustomWinSocket::postUncork(QAbstractEventDispatcher *dispatcher)
{
    if (uncorkPosted)
        return;
    uncorkPosted = true;
    QMetaObject::invokeMethod(
        dispatcher,
        [] {
            uncorkPosted = false;
            uncorkAll();
        },
        Qt::QueuedConnection);
}

void TCustomWinSocket::uncorkAll()
{
    // In the order of the relay pass, so failures are told in that order too. One at a time
    // from the shared list: a failure may show a dialog whose loop closes and deletes
    // connections still waiting here, and Close() takes them off the list.
    //
    // A long run of sends reads what came meanwhile between its batches: the connections not
    // yet sent to take it in this run, the others in the next, so a line waits for part of a
    // run rather than a whole one. One run is what was corked when it began; what was corked
    // during it leaves after a turn of the loop, so the loop's other work is not starved.
    qsizetype run = qsizetype(corkedConnections.size());
    int sinceLook = 0;
    while (run > 0 && !corkedConnections.empty()) {
        TCustomWinSocket *connection = corkedConnections.front();
        corkedConnections.pop_front();
        connection->m_corked = false;
        --run;
        runGuarded(connection->m_reporter, [connection] { connection->flushPending(); });
        if (++sinceLook == sendsBetweenLooks && run > 0) {
            sinceLook = 0;
            if (SocketReadiness *readiness = SocketReadiness::existing())
                readiness->dispatch();
        }
    }
    if (corkedConnections.empty())
        return;
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance()) {
        if (QThread::currentThread()->loopLevel() == 0)
            postUncork(dispatcher);
        else
            dispatcher->wakeUp();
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
}

void TCustomWinSocket::startConnect(quint32 address, quint16 port)
{
    const sockaddr_in destination = socketAddress(address, port);
    const int result =
        ::connect(m_fd, reinterpret_cast<const sockaddr *>(&destination), sizeof(destination));
    const int error = result == 0 ? 0 : errno;
    if (result == 0) {
        m_state = State::Connected;
        detectVanishedPeer();
        watch(true, false);
        return;
    }
    if (error == EINPROGRESS) {
        m_state = State::Connecting;
        watch(false, true);
        return;
    }
    if (isConnectOutcome(error)) {
        // Delivered later, like the completion of any other attempt.
        m_state = State::Connecting;
        const quint64 generation = m_generation;
        QMetaObject::invokeMethod(
            this,
            [this, generation, error] {
                if (generation == m_generation)
                    runGuarded(m_reporter,
                               [this, error] { failAsync(ErrorEvent::Connect, error); });
            },
            Qt::QueuedConnection);
        return;
    }
    Close();
    throw ESocketError(SocketFailure::fromErrno(error), QStringLiteral("connect"));
}

void TCustomWinSocket::fail(ErrorEvent event, const SocketFailure &failure, const QString &api)
{
    // A failure is reported once: another one while its error event runs only stops the
    // socket, which closes when the first is done.
    if (m_failing) {
        watch(false, false);
        return;
    }
    // While the error event runs (it may show a modal dialog), a connection that failed to
    // send goes on being read if it reports to a handler of its own, and what is still
    // waiting is taken before it closes: nothing the far end sent before the failure is lost.
    const bool keepReading = event == ErrorEvent::Send && OnError && OnRead &&
                             m_state == State::Connected && !m_readStopped;
    const quint64 generation = m_generation;
    const int code = reportFailure(event, failure.code, keepReading);
    // The handler's dialog runs the loop; if the socket was reopened meanwhile, the new
    // attempt is not this failure's to close.
    if (generation == m_generation)
        closeFailed(keepReading);
    if (code == 0)
        return;
    // The handler may have changed the code it raises.
    const SocketFailure raised{code, failure.systemText,
                               code == failure.code ? failure.systemError : 0};
    if (api.isEmpty())
        throw ESocketError(asyncSocketMessage(code), raised, api);
    throw ESocketError(raised, api);
}

int TCustomWinSocket::reportFailure(ErrorEvent event, int code, bool keepReading)
{
    watch(keepReading, false);
    m_failing = true;
    if (OnError)
        OnError(this, event, code);
    return code;
}

void TCustomWinSocket::closeFailed(bool takeWaitingFirst)
{
    if (takeWaitingFirst) {
        const quint64 generation = m_generation;
        takeWaiting();
        if (generation != m_generation)
            return;
    }
    const bool wasConnected = m_state == State::Connected;
    closeWithReset();
    if (wasConnected && OnDisconnect)
        OnDisconnect(this);
}

void TCustomWinSocket::takeWaiting()
{
    watch(false, false);
    int waiting = 0;
    if (::ioctl(m_fd, FIONREAD, &waiting) != 0)
        return;
    waiting += int(m_arrived.size());
    // Only what is waiting now: a far end that keeps sending cannot hold the close off.
    const quint64 generation = m_generation;
    while (waiting > 0 && generation == m_generation && m_state == State::Connected) {
        const qint64 before = m_takenBytes;
        runGuarded(m_reporter, [this] { OnRead(this); });
        const qint64 taken = m_takenBytes - before;
        if (taken <= 0)
            break;
        waiting -= int(taken);
    }
}

void TCustomWinSocket::failAsync(ErrorEvent event, int error)
{
    fail(event, SocketFailure::fromErrno(error), QString());
}

void TCustomWinSocket::onWritable()
{
    if (m_state == State::Connecting) {
        finishConnect();
    } else if (m_state == State::Connected) {
        flushPending();
        if (m_state == State::Connected && OnDrain)
            OnDrain(this);
    }
}

void TCustomWinSocket::finishConnect()
{
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        failAsync(ErrorEvent::Connect, error);
        return;
    }
    m_state = State::Connected;
    detectVanishedPeer();
    watch(true, !m_pending.empty());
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
    const ssize_t received = !m_arrived.isEmpty() ? m_arrived.size() : receiveInto(m_fd);
    if (received > 0) {
        const quint64 generation = m_generation;
        m_inReadEvent = true;
        if (m_arrived.isEmpty())
            m_arrived = QByteArray(receiveBuffer, received); // for the handler's ReceiveText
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
        return;
    }
    if (received == 0) {
        closedByPeer();
    } else if (!wouldBlock(errno) && errno != EINTR) {
        // A reset or abort is not a live connection: report it, then close.
        failAsync(ErrorEvent::Disconnect, errno);
    }
}

void TCustomWinSocket::closeWithReset()
{
    // A failed connection's unsent bytes are never delivered; kept, they would hold the
    // system's memory for as long as the far end keeps the connection open.
    if (m_fd >= 0) {
        const linger reset{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    Close();
}

void TCustomWinSocket::closedByPeer()
{
    Close();
    if (OnDisconnect)
        OnDisconnect(this);
}

int TCustomWinSocket::SendText(const QByteArray &text)
{
    if (m_state != State::Connected)
        return 0;
    if (text.isEmpty())
        return 0;
    if (m_pending.empty() && (text.size() >= CorkedSendBytes || !cork())) {
        const ssize_t sent =
            ::send(m_fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
            m_handedToSystem += sent;
        if (sent < 0 && !wouldBlock(errno)) {
            fail(ErrorEvent::Send, SocketFailure::fromErrno(errno), QStringLiteral("send"));
            return -1;
        }
        if (sent < text.size())
            enqueue(text, sent < 0 ? 0 : sent);
        keepUntilAcknowledged(text);
        return int(text.size());
    }
    if (m_sendLimit > 0 && m_pendingSize + text.size() > m_sendLimit) {
        fail(ErrorEvent::Send, SocketFailure::fromErrno(ENOBUFS), QStringLiteral("send"));
        return -1;
    }
    enqueue(text, 0);
    // Kept before the flush below, whose failure must already count it as unacknowledged.
    keepUntilAcknowledged(text);
    // A turn that brings much sends in full batches rather than all at its end.
    if (m_corked && m_pendingSize >= CorkedSendBytes)
        flushPending();
    return int(text.size());
}

void TCustomWinSocket::enqueue(const QByteArray &text, qsizetype alreadySent)
{
    if (m_pending.empty()) {
        m_pendingOffset = alreadySent;
        m_waitingSinceMs = steadyNowMs();
    } else {
        Q_ASSERT(alreadySent == 0);
    }
    // Shares the caller's bytes: a relayed chunk is not copied once per connection.
    m_pending.push_back(text);
    m_pendingSize += text.size() - alreadySent;
    if (!m_corked)
        watchWrite(true);
}

int TCustomWinSocket::sendPending()
{
    while (!m_pending.empty()) {
        iovec parts[gatherParts];
        int count = 0;
        qsizetype offered = 0;
        for (auto it = m_pending.begin(); it != m_pending.end() && count < gatherParts; ++it) {
            const qsizetype skip = count == 0 ? m_pendingOffset : 0;
            parts[count].iov_base = const_cast<char *>(it->constData() + skip);
            parts[count].iov_len = size_t(it->size() - skip);
            offered += it->size() - skip;
            ++count;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(count);
        // One part, the usual case of a paced line, needs no vector copied into the kernel.
        const ssize_t sent = count == 1 ? ::send(m_fd, parts[0].iov_base, parts[0].iov_len,
                                                 MSG_NOSIGNAL | MSG_DONTWAIT)
                                        : ::sendmsg(m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0)
            return wouldBlock(errno) || errno == EINTR ? 0 : errno;
        m_pendingSize -= sent;
        m_handedToSystem += sent;
        for (qsizetype left = sent; left > 0;) {
            const qsizetype front = m_pending.front().size() - m_pendingOffset;
            if (left < front) {
                m_pendingOffset += left;
                break;
            }
            left -= front;
            m_pending.pop_front();
            m_pendingOffset = 0;
        }
        if (sent < offered)
            break; // the system takes no more now
    }
    return 0;
}

void TCustomWinSocket::flushPending()
{
    if (m_state != State::Connected)
        return;
    if (const int error = sendPending()) {
        fail(ErrorEvent::Send, SocketFailure::fromErrno(error), QStringLiteral("send"));
        return;
    }
    // What the system did not take waits for the socket to become writable.
    watchWrite(!m_pending.empty());
}

void TCustomWinSocket::keepUntilAcknowledged(const QByteArray &text)
{
    if (!m_keepingUnacknowledged)
        return;
    const qint64 acknowledged = acknowledgedBytes();
    while (!m_unacknowledged.empty() && m_unacknowledged.front().end <= acknowledged)
        m_unacknowledged.pop_front();
    m_unacknowledged.push_back({m_handedToSystem + m_pendingSize, text});
}

QList<QByteArray> TCustomWinSocket::unacknowledgedTexts() const
{
    // The system keeps counting after it gave up: SIOCOUTQ is what was handed to it and never
    // acknowledged, so a failed connection still tells where the far end stopped.
    const qint64 acknowledged = acknowledgedBytes();
    QList<QByteArray> texts;
    for (const SentText &sent : m_unacknowledged) {
        if (sent.end > acknowledged)
            texts.append(sent.text);
    }
    return texts;
}

qint64 TCustomWinSocket::unacknowledgedBytes() const
{
    int unacknowledged = 0;
    if (m_fd < 0 || ::ioctl(m_fd, SIOCOUTQ, &unacknowledged) != 0)
        return -1;
    return unacknowledged;
}

qint64 TCustomWinSocket::acknowledgedBytes() const
{
    const qint64 unacknowledged = unacknowledgedBytes();
    return unacknowledged < 0 ? 0 : m_handedToSystem - unacknowledged;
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
    const ssize_t received = receiveInto(m_fd);
    if (received < 0) {
        if (!wouldBlock(errno) && errno != EINTR)
            fail(ErrorEvent::Receive, SocketFailure::fromErrno(errno), QStringLiteral("recv"));
        return {};
    }
    // An end of stream is the read event's to tell.
    m_takenBytes += received;
    return QByteArray(receiveBuffer, received);
}
