#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

class TClientSocket;
class TServerSocket;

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

// Sends what the window reports (what escapes its handlers and its components') to reporter
// for the scope's life, then to none again, so that a check failing half-way leaves no
// reporter (a modal box, say) behind for the next test.
class ErrorReporterScope
{
public:
    explicit ErrorReporterScope(std::function<void(const QString &)> reporter);
    ~ErrorReporterScope();
    ErrorReporterScope(const ErrorReporterScope &) = delete;
    ErrorReporterScope &operator=(const ErrorReporterScope &) = delete;
};

// Error reports collected instead of shown.
struct ReportedErrors
{
    QStringList messages;
    ErrorReporterScope scope{[this](const QString &message) { messages.append(message); }};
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
    RawListener();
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

// How many sockets the process holds: what a relay has taken in, seen from outside it.
int socketsOf(qint64 processId);

// The vardis-relay program the build made, empty when none was named.
inline QString relayProgram()
{
    return qEnvironmentVariable("VARDIS_RELAY");
}

// Answers modal dialogs from inside their own loop: each one that shows is recorded and handed
// to the next action; with no action left it is closed by reject().
class ModalAnswerer
{
public:
    struct Seen
    {
        QString className;
        QString title;
        QString text;
        QString fieldText;
    };
    using Action = std::function<void(QWidget *modal)>;

    ModalAnswerer();
    ~ModalAnswerer();

    void then(Action action) { m_actions.append(std::move(action)); }
    const QList<Seen> &seen() const { return m_seen; }

    static Action typeAndAccept(const QString &text);
    static Action reject();
    static Action accept();

private:
    void poll();

    QList<Action> m_actions;
    QList<Seen> m_seen;
    QObject *m_timerOwner = nullptr;
};
