#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include "probesocket.h"

// Finds out, without blocking, whether the system bus answers. Qt D-Bus's first connection
// waits in the caller for the bus's greeting, however long a hung bus keeps it, so the bus is
// first asked to authenticate on a socket of our own, inside the loop, for at most
// AnswerTimeoutMs; only a bus that answered is worth connecting to.
class BusProbe : public QObject
{
    Q_OBJECT

public:
    static constexpr int AnswerTimeoutMs = 5000;

    explicit BusProbe(QObject *parent = nullptr);

    // The system bus's address, from DBUS_SYSTEM_BUS_ADDRESS or the usual socket, reduced to
    // its first "unix:path=" or "unix:abstract=" entry; empty when it has none.
    static QString systemBusAddress();

    // Starts asking the bus at address; answered() or silent() follows, never within the call.
    void start(const QString &address);

signals:
    void answered();
    // No bus there, a bus that refused us or one that said nothing in time.
    void silent();

private:
    void onWritable();
    void onReadable();
    void finish(bool answered);

    ProbeSocket m_socket{this};
    QByteArray m_request;
    QByteArray m_reply;
    QTimer m_deadline;
};
