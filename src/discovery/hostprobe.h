#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include "probesocket.h"

// Whether a relay host still takes joins, asked without blocking: a TCP connection to its port
// that is ended again at once, from this side first, so that the relay sees an orderly leave
// and never a reset. The responder's cache keeps a host that vanished without a goodbye for
// minutes; this tells within timeoutMs.
class HostProbe : public QObject
{
    Q_OBJECT

public:
    explicit HostProbe(QObject *parent = nullptr);

    // finished() follows, never within the call.
    void start(const QString &address, quint16 port, int timeoutMs);

signals:
    // answered: the connection was taken. Refused, unreachable or silent: not answered.
    void finished(bool answered);
    // Done with its socket, after finished().
    void closed();

private:
    void onWritable();
    void onReadable();
    void finish();

    ProbeSocket m_socket{this};
    bool m_answered = false;
    QTimer m_deadline;
};
