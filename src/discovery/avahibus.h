#pragma once

#include "busprobe.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>

class QDBusPendingCallWatcher;

// The mDNS responder (Avahi) on the system bus, followed for a finder or an announcement:
// it waits for the bus without blocking, tells up() each time the responder has an owner on
// it and down() when that owner goes away (a restart is a down() then an up()). Every call is
// asynchronous and never starts the responder on demand. Without a bus or a responder nothing
// is told and nothing is printed.
class AvahiBus : public QObject
{
    Q_OBJECT

public:
    using SignalHandler = std::function<void(const QDBusMessage &message)>;

    static const QString Service;
    static const QString ServerPath;
    static const QString ServerInterface;

    explicit AvahiBus(QObject *parent = nullptr);
    ~AvahiBus() override;

    bool isUp() const { return !m_owner.isEmpty(); }

    // Hands every signal named member of interface from the responder to handler. Subscribe
    // before the calls that create the objects sending them, so that none is missed.
    void subscribe(const QString &interface, const QString &member, SignalHandler handler);

    // A call to the responder; the watcher, a child of context, tells its reply. Null while
    // the responder is down.
    QDBusPendingCallWatcher *call(QObject *context, const QString &path, const QString &interface,
                                  const QString &method, const QVariantList &arguments = {});
    // A call whose reply nobody waits for.
    void send(const QString &path, const QString &interface, const QString &method,
              const QVariantList &arguments = {});

signals:
    void up();
    void down();

private slots:
    void onSignal(const QDBusMessage &message);
    void onOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);

private:
    void connectToBus();
    void setOwner(const QString &owner);
    QDBusMessage methodCall(const QString &path, const QString &interface, const QString &method,
                            const QVariantList &arguments) const;

    BusProbe m_probe;
    QString m_address;
    QString m_connectionName;
    QDBusConnection m_connection;
    QString m_owner;
    QHash<QString, SignalHandler> m_handlers;
};
