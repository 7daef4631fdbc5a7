/*
 * Keeps a private connection to the D-Bus system bus and follows through it which unique name owns
 * the Avahi service. A probe checks that the bus answers before Qt D-Bus, whose connect blocks, is
 * let near it. The owner is then learned from one GetNameOwner call and from NameOwnerChanged
 * signals, and both end in setOwner(), which emits up() and down(). Calls go to that owner, and
 * signals are taken from it alone. A bus that is lost or hung leads to probeLater(), which drops
 * the connection and starts over after a growing delay, while the subscribed handlers are kept for
 * the next connection.
 */
#include "avahibus.h"

#include <QDBusPendingCallWatcher>

const QString AvahiBus::Service = QStringLiteral("org.freedesktop.Avahi");
const QString AvahiBus::ServerPath = QStringLiteral("/");
const QString AvahiBus::ServerInterface = QStringLiteral("org.freedesktop.Avahi.Server");

namespace {

const QString busService = QStringLiteral("org.freedesktop.DBus");
const QString busPath = QStringLiteral("/org/freedesktop/DBus");
const QString busInterface = QStringLiteral("org.freedesktop.DBus");
// A reply later than this is taken as none: the responder is hung or gone.
constexpr int callTimeoutMs = 10000;
constexpr int connectionWatchMs = 2000;
const QLatin1String noOwner("org.freedesktop.DBus.Error.NameHasNoOwner");

// The key a handler is stored under. connectToBus() splits it again at the blank, which D-Bus
// interface and member names cannot contain.
QString handlerKey(const QString &interface, const QString &member)
{
    return interface + u' ' + member;
}

} // namespace

AvahiBus::AvahiBus(QObject *parent)
    : QObject(parent), m_connection(QStringLiteral("vardis-avahi-unconnected"))
{
    connect(&m_probe, &BusProbe::answered, this, &AvahiBus::connectToBus);
    connect(&m_probe, &BusProbe::silent, this, [this] {
        probeLater(m_address.isEmpty() ? QStringLiteral("no system bus")
                                       : QStringLiteral("no system bus answers at ") + m_address);
    });
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &AvahiBus::probe);
    m_watch.setInterval(connectionWatchMs);
    connect(&m_watch, &QTimer::timeout, this, &AvahiBus::watchConnection);
    probe();
}

AvahiBus::~AvahiBus()
{
    // Qt D-Bus holds a named connection open in its own table until it is disconnected by name;
    // letting go of m_connection would not close it.
    if (!m_connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(m_connectionName);
}

void AvahiBus::probe()
{
    // Read again each time: the environment names the bus, and it may have been given later.
    m_address = BusProbe::systemBusAddress();
    m_probe.start(m_address);
}

void AvahiBus::probeLater(const QString &why)
{
    m_watch.stop();
    // Comes before missing(), so that listeners hear down() first if the responder was up.
    setOwner(QString());
    if (!m_connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(m_connectionName);
    // A name that is never connected makes isConnected() false, so subscribe() only stores
    // handlers until the next connection.
    m_connection = QDBusConnection(QStringLiteral("vardis-avahi-unconnected"));
    m_connectionName.clear();
    emit missing(why);
    // Waits of 500, 1000, 2000, 4000 and 8000 ms, then 15000 ms each time, until a connection
    // succeeds and resets them.
    m_retry.start(m_backoff.next());
}

void AvahiBus::watchConnection()
{
    if (!m_connection.isConnected())
        probeLater(QStringLiteral("the system bus went away"));
}

void AvahiBus::connectToBus()
{
    // Each connection gets a new name, since connectToBus() hands back the existing connection
    // when the name is already known.
    static int connections = 0;
    m_connectionName = QStringLiteral("vardis-avahi-%1").arg(++connections);
    // The bus has just answered, so its greeting, which Qt D-Bus waits for, follows at once.
    m_connection = QDBusConnection::connectToBus(m_address, m_connectionName);
    if (!m_connection.isConnected())
        return probeLater(QStringLiteral("the system bus refused the connection"));
    m_backoff.reset();
    m_watch.start();
    // Signals are matched without naming the responder: a well-known name there makes Qt D-Bus
    // ask the bus for its owner and wait for the answer. The owner is checked on each signal.
    // Qt D-Bus connects signals by slot signature only.
    m_connection.connect(busService, busPath, busInterface, QStringLiteral("NameOwnerChanged"),
                         {Service}, QString(), this,
                         SLOT(onOwnerChanged(QString, QString, QString)));
    // Matches belong to a connection, so each new one needs them again. They are in place before
    // up() lets anyone make calls whose signals would otherwise be missed.
    for (auto it = m_handlers.cbegin(); it != m_handlers.cend(); ++it) {
        const QStringList parts = it.key().split(u' ');
        m_connection.connect(QString(), QString(), parts[0], parts[1], this,
                             SLOT(onSignal(QDBusMessage)));
    }
    // Asked only after NameOwnerChanged is matched: an owner that appears between the two steps is
    // then told by the signal.
    QDBusMessage ask =
        QDBusMessage::createMethodCall(busService, busPath, busInterface, "GetNameOwner");
    ask << Service;
    auto *watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(ask, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        // No owner is no fault of the bus: the connection stays, no retry is started, and
        // NameOwnerChanged brings up() once a daemon appears.
        if (reply.errorName() == noOwner) {
            emit missing(QStringLiteral("no mDNS responder (avahi-daemon) on the system bus"));
            return;
        }
        // A bus that cannot say who owns a name is hung: it is tried again from the start.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("s"))
            return probeLater(QStringLiteral("the system bus does not answer"));
        // An owner told meanwhile by NameOwnerChanged is newer than this answer.
        if (m_owner.isEmpty())
            setOwner(reply.arguments().constFirst().toString());
    });
}

void AvahiBus::subscribe(const QString &interface, const QString &member, SignalHandler handler)
{
    const QString key = handlerKey(interface, member);
    // Subscribing to the same signal again replaces its handler without a second match.
    const bool known = m_handlers.contains(key);
    m_handlers.insert(key, std::move(handler));
    if (!known && m_connection.isConnected())
        m_connection.connect(QString(), QString(), interface, member, this,
                             SLOT(onSignal(QDBusMessage)));
}

void AvahiBus::onSignal(const QDBusMessage &message)
{
    // The matches name no sender, so signals from other programs on the bus arrive here too.
    // service() is the sender's unique name, which is what m_owner holds.
    if (m_owner.isEmpty() || message.service() != m_owner)
        return;
    const auto handler = m_handlers.constFind(handlerKey(message.interface(), message.member()));
    if (handler != m_handlers.cend())
        (*handler)(message);
}

void AvahiBus::onOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner)
{
    if (name != Service)
        return;
    // A direct handover, say from :1.5 to :1.9, gives down() here and up() below, without
    // missing(). If the new owner is empty, the responder has left and missing() follows down().
    if (!oldOwner.isEmpty() && oldOwner == m_owner) {
        setOwner(QString());
        if (newOwner.isEmpty())
            emit missing(QStringLiteral("the mDNS responder (avahi-daemon) left the system bus"));
    }
    if (!newOwner.isEmpty() && newOwner != m_owner)
        setOwner(newOwner);
}

void AvahiBus::setOwner(const QString &owner)
{
    if (owner == m_owner)
        return;
    // The owner is cleared and the life counted before down() is emitted, so that a slot already
    // sees isUp() as false and replies still on their way count as belonging to an earlier life.
    if (!m_owner.isEmpty()) {
        m_owner.clear();
        ++m_life;
        emit down();
    }
    m_owner = owner;
    if (!m_owner.isEmpty())
        emit up();
}

QDBusMessage AvahiBus::methodCall(const QString &path, const QString &interface,
                                  const QString &method, const QVariantList &arguments) const
{
    // Sent to the owner we follow, never to the name, which the bus could start a daemon for.
    QDBusMessage message = QDBusMessage::createMethodCall(m_owner, path, interface, method);
    message.setAutoStartService(false);
    message.setArguments(arguments);
    return message;
}

bool AvahiBus::call(QObject *context, const QString &path, const QString &interface,
                    const QString &method, const QVariantList &arguments, ReplyHandler onReply)
{
    // On false nothing was sent and onReply will not run, so the caller must handle that case
    // itself.
    if (!isUp())
        return false;
    // The watcher is a child of context: when context is deleted the watcher goes too, and the
    // reply is dropped.
    auto *watcher = new QDBusPendingCallWatcher(
        m_connection.asyncCall(methodCall(path, interface, method, arguments), callTimeoutMs),
        context);
    connect(watcher, &QDBusPendingCallWatcher::finished, context,
            [this, watcher, life = m_life, onReply = std::move(onReply)] {
                watcher->deleteLater();
                // A call sent in life 3 is ignored once m_life is 4, even if a new owner is up by
                // then, because object paths from the old daemon mean nothing to the new one.
                if (life == m_life)
                    onReply(watcher->reply());
            });
    return true;
}

std::optional<QVariant> AvahiBus::valueOf(const QDBusMessage &reply, QLatin1String signature)
{
    // The signature check is what makes constFirst() valid, so signature must name exactly one
    // type and not be empty.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != signature)
        return std::nullopt;
    return reply.arguments().constFirst();
}

QString AvahiBus::failureText(const QDBusMessage &reply)
{
    // Timeouts are error messages as well, so they are told apart before the general error text
    // below.
    if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
        return QStringLiteral("the mDNS responder did not answer in time");
    if (reply.type() != QDBusMessage::ErrorMessage)
        return QStringLiteral("the mDNS responder gave an answer of another kind");
    return QStringLiteral("the mDNS responder said %1").arg(reply.errorName());
}

void AvahiBus::send(const QString &path, const QString &interface, const QString &method,
                    const QVariantList &arguments)
{
    // While the responder is down the call is dropped without notice.
    if (isUp())
        m_connection.send(methodCall(path, interface, method, arguments));
}
