#pragma once

#include <QDBusMessage>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>

class AvahiBus;
class RelayHostList;

// Keeps hosts up to date with the relay hosts the mDNS responder sees on the LAN, from its
// start to its end: it browses for the relay's service type, resolves each announcement to an
// address of the family it came over and follows it, and browses again when the responder
// comes back.
class RelayHostFinder : public QObject
{
    Q_OBJECT

public:
    static const QString ServiceType;

    explicit RelayHostFinder(RelayHostList &hosts, QObject *parent = nullptr);

private:
    void browse();
    void forget();
    void onItemNew(const QDBusMessage &message);
    void onItemRemove(const QDBusMessage &message);
    void onFound(const QDBusMessage &message);
    // Signals can come before the reply that names their object: they wait here for it.
    void keepEarly(const QDBusMessage &message);
    void replayEarly(const QString &path);
    // Starts a call that makes an object; onMade gets its path, unless the responder went away
    // meanwhile.
    void make(const QString &method, const QVariantList &arguments,
              std::function<void(const QString &path)> onMade);

    RelayHostList &m_hosts;
    AvahiBus *m_bus = nullptr;
    QString m_browserPath;
    int m_pendingMakes = 0;
    // Each announcement's resolver by the announcement's key; empty until the responder has
    // made it.
    QHash<QString, QString> m_resolvers;
    QHash<QString, QString> m_keysByResolver;
    QList<QDBusMessage> m_early;
};
