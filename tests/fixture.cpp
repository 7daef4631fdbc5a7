/*
 * Gives tests the far ends of a connection and a view of what the system does with it. Raw sockets
 * play peers and hosts without blocking, and most of their waits run the event loop, because the
 * component under test lives in the same thread. The system's socket diagnostics tell what is
 * queued or connected at a port. RelayProcess runs the real relay as a child and turns its stderr
 * into lines; waits on it need no event loop of this thread.
 */
#include "fixture.h"

#include "clientsocket.h"
#include "relay.h"

#include <QDir>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// Binds a port the system picks and does not listen on it, so a connection attempt there is
// refused. The port is held as long as the object lives.
ReservedPort::ReservedPort()
{
    // Every address of both families, as the components listen: nobody binds the port on any
    // of them.
    m_fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    const int off = 0;
    ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        qFatal("cannot reserve a port: %s", strerror(errno));
    // The bind asked for port 0, so only the system knows which port it gave.
    socklen_t length = sizeof(address);
    ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
    m_port = ntohs(address.sin6_port);
}

ReservedPort::~ReservedPort()
{
    ::close(m_fd);
}

// The descriptor is -1 after reset(), which has closed it already.
RawPeer::~RawPeer()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RawPeer::connectTo(quint16 port, int timeoutMs)
{
    return connectTo(SocketAddress::loopback(SocketAddress::Family::IPv4, port), timeoutMs);
}

// Makes a new socket, binds it to the source if one is given, and starts connecting without
// blocking. False means that the bind or the connection failed, or that the time ran out; the
// socket then stays open until the peer is destroyed.
bool RawPeer::connectTo(const SocketAddress &destination, int timeoutMs,
                        const SocketAddress &source)
{
    sockaddr_storage address{};
    const socklen_t length = destination.toSystem(address);
    m_fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // The window scale is settled in the handshake, so a size set after connecting could no longer
    // change it.
    if (m_receiveBuffer > 0)
        setReceiveBuffer(m_receiveBuffer);
    if (!source.isNull()) {
        sockaddr_storage from{};
        const socklen_t fromLength = source.toSystem(from);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&from), fromLength) != 0)
            return false;
    }
    if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), length) == 0)
        return true;
    // A non-blocking connect normally ends here with EINPROGRESS; another error is final.
    if (errno != EINPROGRESS)
        return false;
    QElapsedTimer timer;
    timer.start();
    do {
        pollfd entry{m_fd, POLLOUT, 0};
        // Polling with no wait and then running the loop lets a listener in this thread accept.
        // Even a timeout of 0 gets one look.
        if (::poll(&entry, 1, 0) == 1) {
            int error = 0;
            // A socket turns writable when its connection fails, too; only SO_ERROR tells the two
            // apart.
            socklen_t length = sizeof(error);
            ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length);
            return error == 0;
        }
        QTest::qWait(2);
    } while (timer.elapsed() < timeoutMs);
    return false;
}

// Sends everything, running the loop whenever the socket's buffer is full. It gives up silently
// after 20 s or on a lost connection, so a test learns of that only from what arrives.
void RawPeer::send(const QByteArray &bytes)
{
    // Never blocks: the component under test runs on this same thread.
    QElapsedTimer timer;
    timer.start();
    qsizetype done = 0;
    while (done < bytes.size() && timer.elapsed() < 20000) {
        const ssize_t sent = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
            done += sent;
        else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            QTest::qWait(1);
        else
            return;
    }
}

// One attempt, for tests that fill a connection: the result may be less than the size given, and
// is 0 both when nothing fits and when the connection has failed.
qsizetype RawPeer::sendSome(const QByteArray &bytes)
{
    const ssize_t sent =
        ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent > 0 ? sent : 0;
}

// Takes what has already arrived, up to limit bytes or all of it when limit is negative, and
// appends it to m_received. Once the end has been seen, the socket is not read again.
void RawPeer::drain(qsizetype limit)
{
    char buffer[65536];
    qsizetype taken = 0;
    while (!m_eof && (limit < 0 || taken < limit)) {
        // With a limit of 70000 the first read asks for 65536 bytes; if it gets them all, the next
        // asks for 4464, so the limit is never passed.
        const size_t want =
            limit < 0 ? sizeof(buffer) : std::min(sizeof(buffer), size_t(limit - taken));
        const ssize_t got = ::recv(m_fd, buffer, want, MSG_DONTWAIT);
        if (got > 0) {
            m_received.append(buffer, got);
            taken += got;
            continue;
        }
        // Zero is the far end's orderly close. An error other than "nothing there yet" also counts
        // as the end, and a reset is remembered separately as well.
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            m_eof = true;
        m_reset = m_reset || (got < 0 && errno == ECONNRESET);
        return;
    }
}

void RawPeer::receiveSome(qsizetype limit)
{
    drain(limit);
}

// Everything received since the peer was made, not just what is new.
QByteArray RawPeer::received()
{
    drain();
    return m_received;
}

// The size is the total since the peer was made: after 10 bytes, waiting for 5 more means
// waitFor(15). An end of the connection stops the wait early, yet the result is still true if
// enough came before it.
bool RawPeer::waitFor(qsizetype size, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (received().size() < size && !m_eof && timer.elapsed() < timeoutMs)
        QTest::qWait(5);
    return m_received.size() >= size;
}

// The end shows only behind the data sent before it, so that data is read first and kept for
// received().
bool RawPeer::closedByFarEnd()
{
    drain();
    return m_eof;
}

// Lingering for zero seconds makes close() drop unsent data and send a reset instead of an orderly
// end. The descriptor is then forgotten, so that the destructor does not close a number that may
// have been reused.
void RawPeer::reset()
{
    const linger hard{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(m_fd);
    m_fd = -1;
}

quint16 RawPeer::localPort() const
{
    return localAddress().port();
}

SocketAddress RawPeer::localAddress() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return {};
    return SocketAddress::fromSystem(reinterpret_cast<sockaddr *>(&address), length);
}

// A socket of the family can often be made where no IPv6 address is configured, so only binding to
// ::1 proves that it is there.
bool hasIpv6Loopback()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

void RawPeer::setReceiveBuffer(int bytes)
{
    // Before connecting, kept until the socket exists: it also sets the window offered.
    m_receiveBuffer = bytes;
    if (m_fd >= 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

// Listens on an IPv4 loopback port the system picks. The system completes connections up to the
// backlog by itself, so a client can be connected before accept() is called.
RawListener::RawListener(int backlog)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    ::listen(m_fd, backlog);
    socklen_t length = sizeof(address);
    ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
    m_port = ntohs(address.sin_port);
}

RawListener::~RawListener()
{
    ::close(m_fd);
}

// The peer returned owns the descriptor. Null when nobody came in time, but a connection already
// waiting is taken even with a timeout of 0.
std::unique_ptr<RawPeer> RawListener::accept(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    do {
        const int fd = ::accept(m_fd, nullptr, nullptr);
        if (fd >= 0)
            return std::make_unique<RawPeer>(fd);
        QTest::qWait(5);
    } while (timer.elapsed() < timeoutMs);
    return nullptr;
}

// Runs for the whole timeout, since it cannot know that no further connection will come. Each one
// is closed as soon as it is counted.
int RawListener::acceptAll(int timeoutMs)
{
    int count = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const int fd = ::accept(m_fd, nullptr, nullptr);
        if (fd >= 0) {
            ::close(fd);
            ++count;
        } else {
            QTest::qWait(5);
        }
    }
    return count;
}

// Opens the client towards this host's listener; accept() then holds the far end in the member
// far, which keeps the connection open.
bool StandInHost::join(TClientSocket &client)
{
    client.Port = listener.port();
    client.Open();
    return accept(client);
}

bool StandInHost::accept(TClientSocket &client)
{
    far = listener.accept();
    // The system may finish the handshake before the client has noticed, so the loop runs until
    // the client itself says it is active.
    return far && QTest::qWaitFor([&client] { return client.Active(); });
}

// Connects one peer and waits until the server counts it, since a completed connect only means
// that the system has queued it. The count must rise by exactly one, from 3 to 4 for instance, so
// nobody else may join or leave meanwhile.
std::unique_ptr<RawPeer> joinRelay(TServerSocket &server)
{
    TServerWinSocket *listening = server.Socket();
    auto peer = std::make_unique<RawPeer>();
    const int before = listening->ActiveConnections();
    if (!peer->connectTo(listening->localPort()))
        return nullptr;
    const bool taken =
        QTest::qWaitFor([&] { return listening->ActiveConnections() == before + 1; });
    return taken ? std::move(peer) : nullptr;
}

// Joins one after another, so the peers stand in the order the server took them. One failure gives
// an empty list, and destroying the others closes their connections.
std::vector<std::unique_ptr<RawPeer>> joinRelay(TServerSocket &server, int count)
{
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < count; ++i) {
        peers.push_back(joinRelay(server));
        if (!peers.back())
            return {};
    }
    return peers;
}

// Starts every connection before waiting for any, so that they reach the listener as a burst. It
// is all or nothing: one failure or a timeout returns an empty list and closes the rest.
std::vector<std::unique_ptr<RawPeer>> connectAtOnce(quint16 port, int count, int timeoutMs)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<pollfd> pending;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return {};
        // The peer owns the descriptor from here on, so each early return below closes it.
        peers.push_back(std::make_unique<RawPeer>(fd));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 &&
            errno != EINPROGRESS)
            return {};
        pending.push_back({fd, POLLOUT, 0});
    }
    QElapsedTimer timer;
    timer.start();
    while (!pending.empty()) {
        if (::poll(pending.data(), nfds_t(pending.size()), 0) > 0) {
            for (const pollfd &entry : pending) {
                int error = 0;
                socklen_t length = sizeof(error);
                // Any event means that this attempt is over; the socket's own error says whether
                // it succeeded.
                if (entry.revents &&
                    (::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
                     error != 0))
                    return {};
            }
            // Only undecided attempts are polled again. Removing them after the loop keeps its
            // iteration valid.
            std::erase_if(pending, [](const pollfd &entry) { return entry.revents != 0; });
        }
        if (timer.hasExpired(timeoutMs))
            return {};
        QTest::qWait(2);
    }
    return peers;
}

int socketsOf(qint64 processId)
{
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(processId));
    int sockets = 0;
    // Socket links read "socket:[number]" and point to no real file; QDir lists such broken links
    // only with System.
    for (const QString &name : descriptors.entryList(QDir::NoDotAndDotDot | QDir::System)) {
        char target[64] = {};
        const QByteArray path = descriptors.filePath(name).toLocal8Bit();
        // readlink() adds no terminator: the zeroed array and the byte held back supply it. A
        // descriptor closed since the listing fails here and is not counted.
        if (::readlink(path.constData(), target, sizeof(target) - 1) > 0 &&
            std::strncmp(target, "socket:", 7) == 0)
            ++sockets;
    }
    return sockets;
}

// A relay with nothing around it: each chunk read goes to relayReceived(), and error messages
// collect in reported. Both handlers are set before it opens on a port the system picks.
BareRelay::BareRelay()
{
    server.Port = 0;
    server.Backlog = SOMAXCONN;
    server.setErrorReporter([this](const ErrorReport &report) { reported.append(report.message); });
    server.OnClientRead = [this](TCustomWinSocket *socket) { relayReceived(server, *socket); };
    server.Open();
}

namespace {

// One TCP socket as the system's socket diagnostics list it. A dual-stack listener's IPv4
// connections are listed as IPv6.
struct TcpLine
{
    quint16 localPort = 0;
    quint16 remotePort = 0;
    // False for a listener, whose remote address and port are all zero.
    bool hasRemote = false;
    TcpQueues queues;
};

// Every TCP socket of both families bound to localPort, in any state. The system picks them out
// itself: while other suites run it holds tens of thousands of sockets, and printing all of
// them, as /proc/net/tcp does, makes each look cost a good part of a second on a busy machine.
QList<TcpLine> tcpLinesAt(quint16 localPort)
{
    QList<TcpLine> lines;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        qFatal("cannot open the socket diagnostics: %s", strerror(errno));
    // One request per family on the same socket; the first answer is read to its end before the
    // second is asked for.
    for (const int family : {AF_INET6, AF_INET}) {
        // "The local port is localPort": if so, the end of the program, else past it.
        struct
        {
            // These members lie in the order the system expects, header, request, then the filter
            // as an attribute, and are sent as one block. None may be added or moved.
            nlmsghdr header;
            inet_diag_req_v2 request;
            rtattr filterHeader;
            inet_diag_bc_op filter[2];
        } message{};
        message.header.nlmsg_len = sizeof(message);
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.request.sdiag_family = family;
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = ~0u;
        message.filterHeader.rta_type = INET_DIAG_REQ_BYTECODE;
        message.filterHeader.rta_len = sizeof(message.filterHeader) + sizeof(message.filter);
        // An operation takes 4 bytes, so the program is 8 long: a match jumps 8, just to its end,
        // which accepts the socket; a mismatch jumps 12, past it, which rejects it.
        message.filter[0] = {INET_DIAG_BC_S_EQ, sizeof(message.filter),
                             sizeof(message.filter) + 4};
        // The second slot is no operation but the port to compare with, in host byte order, unlike
        // the ports in the answer.
        message.filter[1] = {0, 0, localPort};
        if (::send(fd, &message, sizeof(message), 0) != qsizetype(sizeof(message)))
            qFatal("cannot ask the socket diagnostics: %s", strerror(errno));
        alignas(nlmsghdr) char buffer[64 * 1024];
        // A long list comes in several datagrams, each with several messages. The break below
        // leaves only the inner loop, so done is what ends the reading.
        for (bool done = false; !done;) {
            const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                qFatal("cannot read the socket diagnostics: %s", strerror(errno));
            int left = int(got);
            for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, left);
                 header = NLMSG_NEXT(header, left)) {
                if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                const auto *socket = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
                const auto *remote = socket->id.idiag_dst;
                const bool hasRemote = socket->id.idiag_dport != 0 || remote[0] || remote[1] ||
                                       remote[2] || remote[3];
                lines.append({ntohs(socket->id.idiag_sport),
                              ntohs(socket->id.idiag_dport),
                              hasRemote,
                              {qsizetype(socket->idiag_wqueue), qsizetype(socket->idiag_rqueue)}});
            }
        }
    }
    ::close(fd);
    return lines;
}

} // namespace

// Sees the connection from localPort's end. With both ends on this machine, (10123, 40000) gives
// the queues of the socket at 10123, and the arguments swapped give those of its peer.
std::optional<TcpQueues> tcpQueues(quint16 localPort, quint16 remotePort)
{
    for (const TcpLine &line : tcpLinesAt(localPort)) {
        // A listener is passed over: its queue numbers describe waiting connections, not bytes.
        if (line.hasRemote && line.remotePort == remotePort)
            return line.queues;
    }
    return std::nullopt;
}

bool waitUntilUnread(quint16 localPort, quint16 remotePort, qsizetype bytes, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const std::optional<TcpQueues> queues = tcpQueues(localPort, remotePort);
        if (queues && queues->unread >= bytes)
            return true;
        if (timer.hasExpired(timeoutMs))
            return false;
        // Sleeps without running the loop, so a component in this thread reads nothing meanwhile
        // and the bytes can pile up.
        QThread::usleep(200);
    }
}

// Leaves listeners out but counts connections in any state, including those still closing.
int connectionsAt(quint16 localPort)
{
    const QList<TcpLine> lines = tcpLinesAt(localPort);
    return int(std::count_if(lines.begin(), lines.end(),
                             [](const TcpLine &line) { return line.hasRemote; }));
}

RelayProcess::RelayProcess(const RelaySetup &setup)
{
    std::function<void()> inChild;
    // Both ends close when a program is executed, so the relay keeps only the copy that dup2()
    // makes its stderr. Only the reading end is made non-blocking; the relay's writes still block
    // when the pipe is full.
    if (setup.log == RelayStderr::OwnPipe && ::pipe2(m_pipe, O_CLOEXEC) == 0) {
        ::fcntl(m_pipe[0], F_SETFL, O_NONBLOCK);
        m_process.setStandardErrorFile(QProcess::nullDevice());
        // Runs in the child after QProcess has set its channels up, and so replaces the null
        // device.
        inChild = [writeEnd = m_pipe[1]] { ::dup2(writeEnd, STDERR_FILENO); };
    }
    if (setup.descriptorLimit > 0) {
        // Wraps the earlier step instead of replacing it, as QProcess takes a single modifier.
        inChild = [inChild, limit = rlim_t(setup.descriptorLimit)] {
            if (inChild)
                inChild();
            const rlimit few{limit, limit};
            ::setrlimit(RLIMIT_NOFILE, &few);
        };
    }
    if (inChild)
        m_process.setChildProcessModifier(inChild);
    m_process.start(relayProgram(), setup.arguments);
}

RelayProcess::~RelayProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    for (const int fd : m_pipe) {
        if (fd >= 0)
            ::close(fd);
    }
}

// Stuffs the relay's log pipe until it takes no more, so that the relay's next write finds it
// full. True only if something went in and the pipe then refused more.
bool RelayProcess::fillLog()
{
    // Through a description of its own, since the relay's stderr must stay as it was given.
    const int fd = ::open(QByteArray("/proc/self/fd/" + QByteArray::number(m_pipe[1])),
                          O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Each line is 4096 bytes, which Linux writes to a pipe whole or not at all, so no half line
    // is left at the end.
    const QByteArray filler = QByteArray(4095, '-') + '\n';
    qsizetype filled = 0;
    while (::write(fd, filler.constData(), size_t(filler.size())) > 0)
        filled += filler.size();
    const bool full = errno == EAGAIN;
    ::close(fd);
    return full && filled > 0;
}

// Leaves the pipe without a reader, so the relay's later log writes fail. From then on readLines()
// turns to QProcess, whose stderr is the null device here.
void RelayProcess::closeLog()
{
    ::close(m_pipe[0]);
    m_pipe[0] = -1;
}

quint16 RelayProcess::waitForPort()
{
    static const QRegularExpression start(QStringLiteral("^listening on \\S+ port (\\d+)$"));
    const QRegularExpressionMatch match = waitForLine(start);
    return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
}

// Looks at each line after the last match, then waits for more. A match at index 4 makes the next
// search start at 5, so waits must follow the order of the log; a failed wait skips nothing.
QRegularExpressionMatch RelayProcess::waitForLine(const QRegularExpression &pattern, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        readLines();
        for (qsizetype i = m_checked; i < m_lines.size(); ++i) {
            const QRegularExpressionMatch match = pattern.match(m_lines.at(i));
            if (match.hasMatch()) {
                m_checked = i + 1;
                return match;
            }
        }
        // Another process: waiting here holds up nothing it needs.
        if (timer.hasExpired(timeoutMs) || m_process.state() == QProcess::NotRunning)
            return {};
        // At most 50 ms a turn, so that the timeout and the relay's exit are looked at again.
        if (m_pipe[0] < 0) {
            m_process.waitForReadyRead(50);
        } else {
            pollfd ready{m_pipe[0], POLLIN, 0};
            ::poll(&ready, 1, 50);
        }
    }
}

// The whole line must equal the text, whose special characters stand for themselves.
bool RelayProcess::waitForLine(const QString &line, int timeoutMs)
{
    return waitForLine(QRegularExpression(
                           QRegularExpression::anchoredPattern(QRegularExpression::escape(line))),
                       timeoutMs)
        .hasMatch();
}

const QStringList &RelayProcess::lines()
{
    readLines();
    return m_lines;
}

// What has arrived after the last newline, such as a line the relay has only partly written.
QByteArray RelayProcess::unendedLine()
{
    readLines();
    return m_buffer;
}

void RelayProcess::readLines()
{
    if (m_pipe[0] < 0) {
        m_buffer += m_process.readAllStandardError();
    } else if (m_readingPipe) {
        // Reads until the pipe is empty. While m_readingPipe is false nothing is taken from it, so
        // it can fill up.
        char buffer[65536];
        ssize_t got;
        while ((got = ::read(m_pipe[0], buffer, sizeof(buffer))) > 0)
            m_buffer.append(buffer, got);
    }
    qsizetype end;
    while ((end = m_buffer.indexOf('\n')) >= 0) {
        // Decoded only once the line is whole, so a character split between two reads stays
        // intact. The unfinished rest waits in m_buffer.
        QString line = QString::fromLocal8Bit(m_buffer.left(end));
        m_buffer.remove(0, end + 1);
        // Every line names the program, as the journal shows it.
        if (line.startsWith(QLatin1String("vardis-relay: ")))
            line.remove(0, 14);
        else
            line.prepend(QLatin1String("(unprefixed) "));
        // A line without the prefix is kept but marked, so an exact or anchored pattern does not
        // match it by mistake.
        m_lines.append(line);
    }
}
