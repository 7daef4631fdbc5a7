#pragma once

#include "connection.h"

#include <QObject>
#include <QPointer>
#include <QString>

class ConnectRace;
class HostLookup;

// The client end of a chat stream: looks up Host, connects to Port on the first of its
// addresses that answers, of either family, and reports through its events. Open() returns at
// once; lookup and connect complete as notifications.
class TClientSocket : public QObject
{
    Q_OBJECT

public:
    explicit TClientSocket(QObject *parent = nullptr);
    ~TClientSocket() override;

    QString Host = QStringLiteral("127.0.0.1");
    quint16 Port = 10000;

    TCustomWinSocket::NotifyEvent OnRead;
    TCustomWinSocket::ErrorEventHandler OnError;
    // The connection is established.
    TCustomWinSocket::NotifyEvent OnConnect;
    // The far end closed the established connection; a failure, which the error event tells,
    // is not told here again.
    TCustomWinSocket::NotifyEvent OnDisconnect;

    bool Active() const { return m_socket.Connected(); }
    TCustomWinSocket *Socket() { return &m_socket; }
    // Where what escapes the handlers of the lookup and the connection goes.
    void setErrorReporter(ErrorReporter reporter) { m_reporter = std::move(reporter); }

    // Does nothing while connected; an attempt still under way is abandoned for the new one.
    void Open();

private:
    void onLookupDone(int gaiError, const QList<SocketAddress> &addresses);
    void abandonLookup();
    void abandonRace();
    // Every address failed; error is the last one's reason.
    void onConnectFailed(int error);
    // Hands a report on to this component's reporter, as it is when one comes.
    ErrorReporter forwardReports()
    {
        return [this](const ErrorReport &report) { reportError(m_reporter, report); };
    }

    ErrorReporter m_reporter;
    TCustomWinSocket m_socket;
    QPointer<HostLookup> m_lookup;
    QPointer<ConnectRace> m_race;
    // Since the last attempt started: the error event has told a failure of it.
    bool m_failureTold = false;
};
