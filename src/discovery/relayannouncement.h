#pragma once

#include "backoff.h"

#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QTimer>

class AvahiBus;

// Publishes this machine as a relay host on the LAN, for as long as it lives: the relay's
// service type on port, named after the machine as the mDNS responder knows it. It follows
// the responder as its own client examples do: published once the responder runs, withdrawn
// while the responder renames the machine (another one claimed its host name) and published
// again under the new name, renamed when another service has the name, published again when
// the responder comes back. What fails is tried again with back-off; withdrawn when destroyed.
class RelayAnnouncement : public QObject
{
    Q_OBJECT

public:
    explicit RelayAnnouncement(quint16 port, QObject *parent = nullptr);
    ~RelayAnnouncement() override;

    // The name the responder established the announcement under; empty until then.
    QString name() const { return m_establishedName; }

signals:
    // The LAN can find the relay under name now (again, or under a new name).
    void announced(const QString &name);
    // It cannot be announced now, for this reason; it is tried again.
    void unavailable(const QString &why);

private:
    void begin();
    void onServerState(int state);
    void publish();
    void makeGroup();
    void withdraw();
    void forget();
    void addService();
    void commit();
    void onStateChanged(const QDBusMessage &message);
    void takeAlternativeName();
    void failed(const QString &why);

    quint16 m_port;
    AvahiBus *m_bus = nullptr;
    Backoff m_backoff;
    QTimer m_retry;
    int m_renames = 0;
    int m_attempt = 0;
    QString m_groupPath;
    QString m_name;
    QString m_establishedName;
};
