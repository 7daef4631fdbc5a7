#pragma once

#include "eventguard.h"
#include "sendcork.h"
#include "sendqueue.h"
#include "socketaddress.h"
#include "socketerror.h"
#include "socketreadiness.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

// One end of a chat stream: a non-blocking TCP socket whose readiness arrives as
// notifications on the main thread. It knows nothing of what the bytes mean.
class TCustomWinSocket : public QObject, private CorkedSender
{
    Q_OBJECT

public:
    // One read takes at most this much unless told otherwise.
    static constexpr int MaxChunkBytes = 256 * 1024;
    // The most a read can be told to take: the loop's receive buffer.
    static constexpr int LargestChunkBytes = SocketReadiness::ReceiveBufferBytes;

    using NotifyEvent = std::function<void(TCustomWinSocket *socket)>;
    using ErrorEventHandler =
        std::function<void(TCustomWinSocket *socket, ErrorEvent event, int &errorCode)>;

    explicit TCustomWinSocket(QObject *parent = nullptr);
    ~TCustomWinSocket() override;

    NotifyEvent OnRead;
    ErrorEventHandler OnError;
    // Closed by the far end or by a failure; not called for Close() or destruction.
    NotifyEvent OnDisconnect;
    // Unsent bytes went out: the queue shrank or emptied.
    NotifyEvent OnDrain;
    // A send left bytes waiting behind others: the queue grew.
    NotifyEvent OnQueueGrown;

    bool Connected() const { return m_state == State::Connected; }
    // The far end as it was when the connection was accepted; kept after it closes, so that
    // its leaving can still be told.
    const SocketAddress &RemoteAddress() const { return m_remote; }
    quint16 RemotePort() const { return m_remote.port(); }
    bool isOpen() const { return m_state != State::Closed; }
    qsizetype pendingBytes() const { return m_pending.bytes(); }
    // The texts those bytes belong to.
    qsizetype pendingParts() const { return m_pending.parts(); }
    // Since when unsent bytes have been waiting, while any do.
    qint64 waitingSinceMs() const { return m_pending.waitingSinceMs(); }
    // Of the bytes handed to the system since the connection opened, those the far end has
    // acknowledged.
    qint64 acknowledgedBytes() const;
    // Of those, the ones still waiting for the far end's acknowledgement; -1 when not open.
    qint64 unacknowledgedBytes() const;
    // Keeps each text SendText accepted until the far end has acknowledged all of it, so that
    // a failed connection can tell what it would otherwise lose.
    void setKeepingUnacknowledged(bool keeping) { m_keepingUnacknowledged = keeping; }
    // The texts kept, whole and in the order sent, of which the far end has not acknowledged
    // every byte; a text acknowledged in part is among them.
    QList<QByteArray> unacknowledgedTexts() const;
    // How many bytes the system may keep for this connection that it has not sent yet, from
    // when it is adopted; past them a send waits here. The system's own choice while 0.
    void setSystemUnsentLimit(int bytes) { m_systemUnsentLimit = bytes; }
    // A reader whose cost grows with a chunk's size takes less at a time, so that no chunk
    // holds its loop for long, and one whose cost does not takes more; at most
    // LargestChunkBytes.
    void setChunkLimit(int bytes) { m_chunkLimit = std::clamp(bytes, 1, LargestChunkBytes); }
    // While paused, what arrives waits in the system's buffers and the far end is held back.
    void setReadingPaused(bool paused);
    // Reads nothing more, for good, whatever the pauses say: what is queued still goes out.
    // From then on the system takes in as little as it can for this connection, since the far
    // end counts what it acknowledges as delivered.
    void stopReading();
    // Tells the read handler what is waiting now, chunk by chunk, whether reading is paused or
    // stopped: what the system already acknowledged is taken. What arrives meanwhile waits, so
    // a far end that keeps sending cannot make this last.
    void takeWaiting();

    // Bytes the system takes at once go out now; the rest wait, in order, for the socket to
    // become writable. Returns the bytes accepted, 0 when not connected, -1 on failure.
    int SendText(const QByteArray &text);
    // Everything that has arrived and not yet been taken, up to the chunk limit; empty when
    // nothing waits.
    QByteArray ReceiveText();
    // Closes without any event.
    void Close();
    // Gives up on the far end as on a failed send: the error event with failure, then the
    // close with a reset, then what the event left raised.
    void cutOff(const SocketFailure &failure);
    // While the error event runs: the failure it tells.
    const SocketFailure &failure() const { return m_failure; }

private:
    // The two components hand their sockets the system's descriptors and failures; tests
    // reach the descriptor through SocketTestAccess (tests/socketports.h).
    friend class TClientSocket;
    friend class TServerWinSocket;
    friend struct SocketTestAccess;

    // Opened: adopted, not connected yet; an attempt to connect may be under way elsewhere.
    enum class State { Closed, Opened, Connected };

    // Sends smaller than this are corked until the loop's turn ends, to leave together; a
    // corked queue that grows to this leaves at once.
    static constexpr qsizetype CorkedSendBytes = 16 * 1024;

    int descriptor() const { return m_fd; }
    // Where what escapes this socket's handlers goes.
    void setErrorReporter(ErrorReporter reporter) { m_reporter = std::move(reporter); }
    // Takes a fresh socket that is neither connected nor connecting yet.
    void adopt(int fd);
    // Gives the adopted socket up, to be connected elsewhere; the state stays Opened.
    int takeDescriptor() { return std::exchange(m_fd, -1); }
    // Takes a socket accepted by a listening socket.
    void adoptConnected(int fd);
    // An established connection gives up on a far end that stopped answering (liveness.h).
    void detectVanishedPeer();
    void setRemote(const SocketAddress &remote) { m_remote = remote; }
    // Reports a failure that happened on behalf of this socket, as the socket's own: the error
    // event, then the close, then what the event left raised, named after api (empty for a
    // failure that came as a notification).
    void fail(ErrorEvent event, const SocketFailure &failure, const QString &api);

    void watch(bool read, bool write);
    void watchRead(bool read);
    void watchWrite(bool write);
    void onReadable();
    // Tells what arrived to the read handler, the socket reading nothing more meanwhile.
    void readEvent();
    void onWritable();
    void flushPending();
    // Sends what is queued and takes what the far end acknowledged off the kept texts.
    void uncork() override;
    // Sends what the system takes now; the rest is queued.
    bool sendNow(const QByteArray &text);
    void failAsync(ErrorEvent event, int error);
    // Stops watching, but for reading where kept, and calls the error event; returns the code
    // its handler left.
    int reportFailure(ErrorEvent event, int code, bool keepReading);
    // Closes after a failure, first taking what was waiting where asked to; a connection that
    // was established tells its loss.
    void closeFailed(bool takeWaitingFirst);
    void closedByPeer();
    // Closes with a reset: the system drops what it still holds unsent at once.
    void closeWithReset();
    void enqueue(const QByteArray &text, qsizetype alreadySent);
    void keepUntilAcknowledged(const QByteArray &text);
    void applyReadWatch();
    // Keeps what is sent for the rest of the loop's turn; false where it leaves now.
    bool cork();
    // Where reads land.
    static char *receiveBuffer() { return SocketReadiness::current().receiveBuffer(); }

    int m_fd = -1;
    State m_state = State::Closed;
    quint64 m_generation = 0;
    quint64 m_watchId = 0; // with SocketReadiness
    bool m_watchingRead = false;
    bool m_watchingWrite = false;
    SendQueue m_pending;
    qint64 m_handedToSystem = 0;
    int m_systemUnsentLimit = 0;
    int m_chunkLimit = MaxChunkBytes;
    bool m_readPaused = false;
    bool m_readStopped = false;
    bool m_inReadEvent = false;
    QByteArray m_arrived; // taken by the read event, not yet by its handler
    bool m_corked = false;
    ErrorReporter m_reporter;
    SocketAddress m_remote;
    bool m_failing = false;
    SocketFailure m_failure;
    qint64 m_takenBytes = 0;
    bool m_keepingUnacknowledged = false;
    struct SentText
    {
        qint64 end; // the stream's offset just past its last byte
        QByteArray text;
    };
    // Made by the first text kept, as only a window's own connection keeps any.
    std::optional<std::deque<SentText>> m_unacknowledged;
};
