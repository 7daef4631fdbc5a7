#pragma once

#include "serversocket.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class TClientSocket;

// What the suites share that needs no window: raw peers and listeners on loopback, a bare relay,
// the vardis-relay program, and what the system tells of a process's sockets. The widget part
// is widgetfixture.h.

// A port of the test's own for components that need one before they open: bound here for the
// fixture's life and never listened on, so the system gives it to no one else, a connection to
// it is refused, and a component that listens with address reuse still can.
class ReservedPort
{
public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(const ReservedPort &) = delete;
    ReservedPort &operator=(const ReservedPort &) = delete;
    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// A raw TCP peer on loopback, speaking the chat stream with plain POSIX calls.
class RawPeer
{
public:
    RawPeer() = default;
    explicit RawPeer(int fd) : m_fd(fd) {}
    ~RawPeer();
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    // Connects without blocking the loop; false when not connected within timeoutMs.
    bool connectTo(quint16 port, int timeoutMs = 5000);
    // To an address of either family, its port included; from source, when it is given (any
    // of 127.0.0.0/8 on loopback).
    bool connectTo(const SocketAddress &address, int timeoutMs = 5000,
                   const SocketAddress &source = {});
    void send(const QByteArray &bytes);
    // Sends what the system takes at once; returns how many bytes that was.
    qsizetype sendSome(const QByteArray &bytes);
    // Everything received so far, reading what is waiting without blocking.
    QByteArray received();
    // Reads at most limit bytes now, like a reader that takes its time.
    void receiveSome(qsizetype limit);
    // What was received up to the last read, without reading now.
    const QByteArray &receivedSoFar() const { return m_received; }
    // Waits, running the event loop, until at least size bytes have come.
    bool waitFor(qsizetype size, int timeoutMs = 5000);
    // True once the far end closed the stream (read end-of-file or reset).
    bool closedByFarEnd();
    // Whether a read so far saw the far end close the stream, and whether with a reset,
    // without reading now.
    bool endedSoFar() const { return m_eof; }
    bool resetSoFar() const { return m_reset; }
    // Closes with a reset instead of an orderly end.
    void reset();
    void setReceiveBuffer(int bytes);
    int descriptor() const { return m_fd; }
    // The peer's own port: the one the far end sees it come from.
    quint16 localPort() const;
    SocketAddress localAddress() const;

private:
    void drain(qsizetype limit = -1);

    int m_fd = -1;
    QByteArray m_received;
    bool m_eof = false;
    bool m_reset = false;
    int m_receiveBuffer = 0;
};

// A raw listening socket on loopback at an ephemeral port.
class RawListener
{
public:
    // backlog 0: one join waits in the queue, every further one is dropped unanswered.
    explicit RawListener(int backlog = 64);
    ~RawListener();
    quint16 port() const { return m_port; }
    // Waits, running the event loop, for the next connection; null when none came in time.
    std::unique_ptr<RawPeer> accept(int timeoutMs = 5000);
    // Connections accepted while the loop ran until timeoutMs passed.
    int acceptAll(int timeoutMs);

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// A raw listener standing in for the relay host of a client under test, and the raw peer at
// the far end of the stream the client opens to it.
struct StandInHost
{
    RawListener listener;
    std::unique_ptr<RawPeer> far;

    // Opens client to the listener; true once the stream is established at both ends.
    bool join(TClientSocket &client);
    // Takes the stream client opened to the listener; true once established at both ends.
    bool accept(TClientSocket &client);
};

// A raw peer joined to a listening component under test; null unless the component took it
// into its connection list in time.
std::unique_ptr<RawPeer> joinRelay(TServerSocket &server);
// count raw peers joined one after another, oldest first; empty unless every one was taken.
std::vector<std::unique_ptr<RawPeer>> joinRelay(TServerSocket &server, int count);

// count raw peers that connect to port on loopback all at once, as a burst of joins does; empty
// unless every connection was established within timeoutMs.
std::vector<std::unique_ptr<RawPeer>> connectAtOnce(quint16 port, int count, int timeoutMs = 10000);

// A bare relay, as vardis-relay runs it, on an ephemeral port of every interface; what it
// reports is kept in reported.
struct BareRelay
{
    BareRelay();
    quint16 port() { return server.Socket()->localPort(); }
    int connections() { return server.Socket()->ActiveConnections(); }

    TServerSocket server;
    QStringList reported;
};

// Whether this machine has ::1, so that a peer can come over IPv6.
bool hasIpv6Loopback();

// What the system holds for one TCP socket on loopback.
struct TcpQueues
{
    qsizetype unacknowledged = 0; // sent, or waiting to be, and not acknowledged by the far end
    qsizetype unread = 0;         // arrived and not yet read by the socket's owner
};

// The socket at localPort connected to remotePort, both on loopback; none while the system
// lists no such connection.
std::optional<TcpQueues> tcpQueues(quint16 localPort, quint16 remotePort);
// Waits without running the loop until the socket at localPort connected to remotePort holds at
// least bytes unread, that is until a peer's bytes have reached the component under test.
bool waitUntilUnread(quint16 localPort, quint16 remotePort, qsizetype bytes = 1,
                     int timeoutMs = 5000);
// The connections the system lists at localPort, in any state: those a listener there took in,
// open or kept by the system after their close.
int connectionsAt(quint16 localPort);

// How many sockets the process holds: what a relay has taken in, seen from outside it.
int socketsOf(qint64 processId);

// The vardis-relay program the build made, empty when none was named.
inline QString relayProgram()
{
    return qEnvironmentVariable("VARDIS_RELAY");
}

// Where a relay process's stderr goes: a pipe read whenever the test looks, or a pipe of the
// test's own that it can leave unread, fill or close.
enum class RelayStderr { Read, OwnPipe };

struct RelaySetup
{
    // Every argument; an ephemeral port on loopback unless told otherwise.
    QStringList arguments{"--listen", "127.0.0.1", "--port", "0"};
    RelayStderr log = RelayStderr::Read;
    // The relay's limit on open descriptors; the one it inherits while 0.
    int descriptorLimit = 0;
};

// The vardis-relay program, running, and the lines it wrote to stderr. Killed at the end of
// the fixture's life if it still runs.
class RelayProcess
{
public:
    explicit RelayProcess(const RelaySetup &setup = {});
    ~RelayProcess();
    RelayProcess(const RelayProcess &) = delete;
    RelayProcess &operator=(const RelayProcess &) = delete;

    // The own pipe: left unread from now on, until readLogAgain().
    void stopReadingLog() { m_readingPipe = false; }
    void readLogAgain() { m_readingPipe = true; }
    // The own pipe: filled to the brim, as if the relay had written that much.
    bool fillLog();
    // The own pipe: its only reader goes away.
    void closeLog();

    // The port from the start line, 0 when the relay did not start listening.
    quint16 waitForPort();
    // The next line that matches, after the one the last wait matched; none within timeoutMs.
    QRegularExpressionMatch waitForLine(const QRegularExpression &pattern, int timeoutMs = 5000);
    bool waitForLine(const QString &line, int timeoutMs = 5000);
    // Every whole line so far, without the program's name in front ("(unprefixed) " stands in
    // front of one that lacked it).
    const QStringList &lines();
    // What came after the last line break: a line not ended.
    QByteArray unendedLine();

    QProcess &process() { return m_process; }
    qint64 processId() const { return m_process.processId(); }

private:
    void readLines();

    QProcess m_process;
    int m_pipe[2] = {-1, -1};
    bool m_readingPipe = true;
    QByteArray m_buffer;
    QStringList m_lines;
    qsizetype m_checked = 0;
};
