#pragma once

#include "frontdoor.h"
#include "relayoptions.h"
#include "serversocket.h"

#include <QDeadlineTimer>
#include <QTimer>

#include <memory>

class RelayAnnouncement;
class RelayLog;

// The relay as its operator sees it: it listens, relays every chunk to every connection, logs
// joins, leaves and failed peers (never chat text), and stops by delivering what it has read.
class RelayService
{
public:
    // On a stop, what the relay already read still goes to every reader that takes it, for at
    // most StopDeliveryMs; a reader that acknowledged nothing for StoppedReaderMs is not waited
    // for. A table reads at least every 50 ms (its log's worst append), so only a reader that
    // stopped is left.
    static constexpr int StopDeliveryMs = 2000;
    static constexpr int StoppedReaderMs = 1000;
    // While the address to listen on is not one of this machine's yet, how often to try it.
    static constexpr int AddressRetryMs = 1000;

    RelayService(const RelayOptions &options, RelayLog &log);
    ~RelayService();

    // False when it cannot listen, told in the log. An address not yet the machine's is told
    // once and tried again until it is. Once listening it announces itself on the LAN, unless
    // told not to or listening on a loopback address only.
    bool listen();
    // Stops accepting and reading, then quits the application once what is queued has gone
    // out; a second stop does not wait for the first one's delivery.
    void stop(int signal);

private:
    void logJoinOrLeave(const TCustomWinSocket *socket, const QString &what);
    void logFailure(const TCustomWinSocket *socket, ErrorEvent event, int code);
    void reviewDelivery();
    void close();
    void announce();
    void retryListening();
    void startRelaying();
    QString listenFailureText(const ESocketError &error) const;

    RelayOptions m_options;
    RelayLog &m_log;
    FrontDoor m_frontDoor;
    TServerSocket m_server;
    int m_connections = 0; // as the log last told
    QDeadlineTimer m_stopDeadline;
    QTimer m_delivering;
    QTimer m_addressRetry;
    std::unique_ptr<RelayAnnouncement> m_announcement;
    bool m_announceFailureTold = false;
};
