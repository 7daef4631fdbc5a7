#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QString>

class AvahiBus;

// Publishes this machine as a relay host on the LAN, for as long as it lives: the relay's
// service type on port, named after the machine as the mDNS responder knows it (on a clash,
// the responder's alternative name). Published again when the responder comes back;
// withdrawn when destroyed.
class RelayAnnouncement : public QObject
{
    Q_OBJECT

public:
    explicit RelayAnnouncement(quint16 port, QObject *parent = nullptr);
    ~RelayAnnouncement() override;

    // The name the responder established the announcement under; empty until then.
    QString name() const { return m_establishedName; }

signals:
    // The LAN can find the relay under name now.
    void announced(const QString &name);

private:
    void begin();
    void makeGroup();
    void forget();
    void addService();
    void onStateChanged(const QDBusMessage &message);
    void takeAlternativeName();

    quint16 m_port;
    AvahiBus *m_bus = nullptr;
    int m_renames = 0;
    QString m_groupPath;
    QString m_name;
    QString m_establishedName;
};
