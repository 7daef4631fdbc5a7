#pragma once

#include "eventguard.h"
#include "socketaddress.h"

#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>
#include <vector>

// Connects to the first of a host's addresses that answers, as RFC 8305 advises: the families
// taken in turn, a new attempt started each AttemptDelayMs while the earlier ones still wait,
// and at once when one fails. The first to connect wins; the others are closed. A race still
// waiting after Liveness::UserTimeoutMs is lost as timed out.
class ConnectRace : public QObject
{
    Q_OBJECT

public:
    // Long enough for a LAN's answer, short enough that an address that never answers costs
    // the player no more than a blink.
    static constexpr int AttemptDelayMs = 250;

    // fd: the connected socket, now the caller's; peer: the address it reached.
    using Won = std::function<void(int fd, const SocketAddress &peer)>;
    // error: the system's reason the last attempt failed.
    using Lost = std::function<void(int error)>;

    // What escapes the handlers of the attempts goes to reporter.
    explicit ConnectRace(ErrorReporter reporter, QObject *parent = nullptr);
    ~ConnectRace() override;

    // The order of attempts: the first address's family first, then the families in turn.
    static QList<SocketAddress> interleaved(const QList<SocketAddress> &addresses);
    // Whether error is what an attempt came to (refused, timed out, unreachable, a family the
    // machine lacks) rather than a refusal of the system to try.
    static bool isOutcome(int error);

    // firstSocket, a fresh socket or -1, serves the first attempt where it can; it is the
    // race's from here on. A win may come before this returns, a loss always comes later.
    void start(const QList<SocketAddress> &addresses, int firstSocket, Won won, Lost lost);
    // Tells nothing more and closes every attempt, also while it waits to be deleted.
    void abandon();

private:
    struct Attempt
    {
        int fd = -1;
        quint64 watchId = 0;
        SocketAddress address;
    };

    void startNext();
    // The socket for an attempt at address, or -1 with errno set.
    int socketFor(const SocketAddress &address);
    void onWritable(int fd);
    void attemptFailed(int fd, int error);
    void win(int fd);
    void close(Attempt &attempt);
    void closeAll();
    void finishIfLost();
    void giveUp();

    ErrorReporter m_reporter;
    QList<SocketAddress> m_addresses;
    qsizetype m_next = 0;
    int m_spareSocket = -1;
    std::vector<Attempt> m_attempts;
    int m_lastError = 0;
    bool m_lostPosted = false;
    Won m_won;
    Lost m_lost;
    QTimer m_delay;
    // The system would try a host that vanished for minutes: the join gives up as an
    // established connection does.
    QTimer m_deadline;
};
