#pragma once

#include "backoff.h"
#include "busprobe.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include <functional>
#include <optional>

// The mDNS responder (Avahi) on the system bus, followed for a finder or an announcement:
// it waits for the bus without blocking, tells up() each time the responder has an owner on
// it and down() when that owner goes away (a restart is a down() then an up()). Every call is
// asynchronous and never starts the responder on demand. A bus that is missing, silent or
// goes away is tried again, with back-off, for as long as this lives; each time the bus or the
// responder is found missing, missing() says why. Nothing is printed.
class AvahiBus : public QObject
{
    Q_OBJECT

public:
    using SignalHandler = std::function<void(const QDBusMessage &message)>;
    using ReplyHandler = std::function<void(const QDBusMessage &reply)>;

    static const QString Service;
    static const QString ServerPath;
    static const QString ServerInterface;

    explicit AvahiBus(QObject *parent = nullptr);
    ~AvahiBus() override;

    bool isUp() const { return !m_owner.isEmpty(); }

    // Hands every signal named member of interface from the responder to handler. Subscribe
    // before the calls that create the objects sending them, so that none is missed.
    void subscribe(const QString &interface, const QString &member, SignalHandler handler);

    // A call to the responder; onReply gets its reply while context lives, unless the
    // responder went down meanwhile (what it made went with it). False while it is down.
    bool call(QObject *context, const QString &path, const QString &interface,
              const QString &method, const QVariantList &arguments, ReplyHandler onReply);
    // The reply's one value, when the call succeeded with one of signature.
    static std::optional<QVariant> valueOf(const QDBusMessage &reply, QLatin1String signature);
    // Why a call failed, in a few words.
    static QString failureText(const QDBusMessage &reply);
    // A call whose reply nobody waits for.
    void send(const QString &path, const QString &interface, const QString &method,
              const QVariantList &arguments = {});

signals:
    void up();
    void down();
    void missing(const QString &why);

private slots:
    void onSignal(const QDBusMessage &message);
    void onOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);

private:
    void probe();
    void probeLater(const QString &why);
    void watchConnection();
    void connectToBus();
    void setOwner(const QString &owner);
    QDBusMessage methodCall(const QString &path, const QString &interface, const QString &method,
                            const QVariantList &arguments) const;

    BusProbe m_probe;
    Backoff m_backoff;
    QTimer m_retry;
    // Qt D-Bus tells no one when the bus goes away: the connection is looked at now and then.
    QTimer m_watch;
    QString m_address;
    QString m_connectionName;
    QDBusConnection m_connection;
    QString m_owner;
    // Counts the responder's lives, so that a reply from an earlier one is not handed on.
    int m_life = 0;
    QHash<QString, SignalHandler> m_handlers;
};
