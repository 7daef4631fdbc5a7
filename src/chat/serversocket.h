#pragma once

#include "connection.h"
#include "flowcontrol.h"

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class QTimer;

// The listening socket and its connection list, in order of acceptance (oldest first).
// A connection that closes stays in the list until a release posted to the event loop, so the
// list never changes while one notification is being handled.
// How far the connections may fall behind is FlowControl's to decide.
class TServerWinSocket : public QObject
{
    Q_OBJECT

public:
    // Descriptors left to the rest of the program (the window needs some to draw and show a
    // box): accepting stops this far short of the process's limit.
    static constexpr int ReservedDescriptors = 16;
    // A relayed chunk costs a read and a send per connection whatever its size: a flood goes
    // in the largest chunks the loop reads.
    static constexpr int RelayChunkBytes = TCustomWinSocket::LargestChunkBytes;

    explicit TServerWinSocket(QObject *parent = nullptr);
    ~TServerWinSocket() override;

    TCustomWinSocket::NotifyEvent OnClientRead;
    // A connection was accepted and is in the list.
    TCustomWinSocket::NotifyEvent OnClientConnect;
    // A connection that closed has left the list.
    TCustomWinSocket::NotifyEvent OnClientDisconnect;
    // A connection failed; clearing the code keeps the failure from being raised.
    TCustomWinSocket::ErrorEventHandler OnClientError;
    // Asked of each connection as it is accepted, before it joins the list: one refused is
    // closed at once, with a reset, and nothing else is told of it.
    std::function<bool(const SocketAddress &peer)> OnAdmit;

    bool isListening() const { return m_fd >= 0; }
    // Where it listens, the port included; no address while it does not.
    SocketAddress localAddress() const;
    quint16 localPort() const { return localAddress().port(); }
    // After a relay pass: holds the connections back or lets them go on, and cuts off the
    // readers too far behind.
    void reviewFlow() { m_flow.review(); }
    int ActiveConnections() const { return int(m_connections.size()); }
    TCustomWinSocket *Connections(int index) const { return m_connections.at(size_t(index)); }

    // Where what escapes the handlers of the listening socket and its connections goes.
    void setErrorReporter(ErrorReporter reporter) { m_reporter = std::move(reporter); }
    // backlog: how many joins the system keeps waiting to be accepted. "::" takes IPv4 peers
    // too, and is "0.0.0.0" on a machine without IPv6.
    void listen(const SocketAddress &address, int backlog);

    // For a shutdown that delivers what was accepted: the listening socket closes and no
    // connection reads again, while what is queued still goes out. What the system had already
    // taken in on each connection is read once more and told to OnClientRead first.
    void stopReceiving();
    // Since stopReceiving(): what came in meanwhile, told to OnClientRead once more before the
    // connections close.
    void takeWaiting();
    // Since stopReceiving(): whether a connection still has bytes queued or not yet
    // acknowledged, and its far end acknowledged some within the last stalledMs (or stopping
    // began less long ago). A reader that stopped is not waited for.
    bool isDelivering(int stalledMs);

private:
    void onAcceptable();
    // Takes the next waiting connection into the list; false when the burst is over.
    bool acceptNext();
    // Whether the burst goes on after accepting failed with error.
    bool acceptFailed(int error);
    // A connection whose events reach this socket's.
    TCustomWinSocket *newConnection();
    void addConnection(int fd, const SocketAddress &peer);
    void watchAccepting(bool accepting);
    void stallAccepting(int error);
    void resumeAccepting();
    void releaseLater(TCustomWinSocket *connection);
    void releaseClosed();
    // Whether one more connection would take a descriptor the rest of the program keeps.
    bool atDescriptorReserve() const;

    int m_fd = -1;
    // Held by the rest of the program when listening started, the listening socket included.
    int m_otherDescriptors = 0;
    quint64 m_watchId = 0; // with SocketReadiness, while listening
    bool m_accepting = false;
    QTimer *m_acceptRetry = nullptr;
    bool m_stallReported = false;
    ErrorReporter m_reporter;
    // Owned here, newest last.
    std::vector<TCustomWinSocket *> m_connections;
    // Closed, in the list until the posted release runs.
    std::vector<TCustomWinSocket *> m_closing;
    bool m_releasePosted = false;
    // Out of the list and not freed yet.
    std::vector<std::unique_ptr<TCustomWinSocket>> m_released;
    FlowControl m_flow{m_connections, m_reporter};
};

// The listening component: Open() listens at Port on Address, every local interface of either
// family unless told otherwise.
class TServerSocket : public QObject
{
    Q_OBJECT

public:
    explicit TServerSocket(QObject *parent = nullptr);

    quint16 Port = 10000;
    SocketAddress Address = SocketAddress::any(SocketAddress::Family::IPv6);
    int Backlog = 5;

    TCustomWinSocket::NotifyEvent OnClientRead;

    bool Active() const { return m_socket.isListening(); }
    TServerWinSocket *Socket() { return &m_socket; }
    // Where what escapes the handlers of the listening socket and its connections goes.
    void setErrorReporter(ErrorReporter reporter)
    {
        m_socket.setErrorReporter(std::move(reporter));
    }

    // Does nothing while listening; raises ESocketError when it cannot listen.
    void Open();

private:
    TServerWinSocket m_socket;
};
