#include "relayannouncement.h"

#include "avahibus.h"
#include "relayhostfinder.h"

#include <QByteArrayList>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>

namespace {

const QString groupInterface = QStringLiteral("org.freedesktop.Avahi.EntryGroup");
constexpr int anyInterface = -1;
// The chat runs on IPv4.
constexpr int ipv4 = 0;
// The entry group's states.
constexpr int established = 2;
constexpr int collision = 3;
// A clash with every alternative name in turn is a LAN gone wrong: give up after these.
constexpr int maxRenames = 20;

// Hands the reply's single value of signature to use, unless life ended meanwhile.
template <typename Use>
void onReply(QObject *context, QDBusPendingCallWatcher *watcher, const int &life,
             QLatin1String signature, Use use)
{
    if (!watcher)
        return;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, &life, was = life, signature, use] {
                         watcher->deleteLater();
                         const QDBusMessage reply = watcher->reply();
                         if (life == was && reply.type() == QDBusMessage::ReplyMessage &&
                             reply.signature() == signature)
                             use(reply.arguments().constFirst());
                     });
}

} // namespace

RelayAnnouncement::RelayAnnouncement(quint16 port, QObject *parent)
    : QObject(parent), m_port(port), m_bus(new AvahiBus(this))
{
    // The TXT records, "aay", of which the relay has none.
    qDBusRegisterMetaType<QByteArrayList>();
    m_bus->subscribe(groupInterface, QStringLiteral("StateChanged"),
                     [this](const QDBusMessage &message) { onStateChanged(message); });
    connect(m_bus, &AvahiBus::up, this, &RelayAnnouncement::begin);
    connect(m_bus, &AvahiBus::down, this, &RelayAnnouncement::forget);
}

RelayAnnouncement::~RelayAnnouncement()
{
    // The responder also withdraws it once our connection is gone.
    if (!m_groupPath.isEmpty())
        m_bus->send(m_groupPath, groupInterface, QStringLiteral("Free"));
}

void RelayAnnouncement::begin()
{
    onReply(this,
            m_bus->call(this, AvahiBus::ServerPath, AvahiBus::ServerInterface,
                        QStringLiteral("GetHostName")),
            m_life, QLatin1String("s"), [this](const QVariant &hostName) {
                m_name = hostName.toString();
                onReply(this,
                        m_bus->call(this, AvahiBus::ServerPath, AvahiBus::ServerInterface,
                                    QStringLiteral("EntryGroupNew")),
                        m_life, QLatin1String("o"), [this](const QVariant &path) {
                            m_groupPath = qvariant_cast<QDBusObjectPath>(path).path();
                            addService();
                        });
            });
}

void RelayAnnouncement::forget()
{
    ++m_life;
    m_groupPath.clear();
    m_establishedName.clear();
}

void RelayAnnouncement::addService()
{
    const QVariantList service{anyInterface,
                               ipv4,
                               0u,
                               m_name,
                               RelayHostFinder::ServiceType,
                               QString(),
                               QString(),
                               QVariant::fromValue(m_port),
                               QVariant::fromValue(QByteArrayList())};
    QDBusPendingCallWatcher *watcher =
        m_bus->call(this, m_groupPath, groupInterface, QStringLiteral("AddService"), service);
    if (!watcher)
        return;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, life = m_life] {
        watcher->deleteLater();
        if (life != m_life)
            return;
        const QDBusMessage reply = watcher->reply();
        if (reply.type() == QDBusMessage::ReplyMessage)
            m_bus->send(m_groupPath, groupInterface, QStringLiteral("Commit"));
        // Another service of this machine has the name already.
        else if (reply.errorName() == QLatin1String("org.freedesktop.Avahi.CollisionError"))
            takeAlternativeName();
    });
}

void RelayAnnouncement::onStateChanged(const QDBusMessage &message)
{
    if (message.path() != m_groupPath || message.signature() != QLatin1String("is"))
        return;
    const int state = message.arguments().constFirst().toInt();
    if (state == established && m_establishedName != m_name) {
        m_establishedName = m_name;
        m_renames = 0;
        emit announced(m_name);
    } else if (state == collision) {
        takeAlternativeName();
    }
}

void RelayAnnouncement::takeAlternativeName()
{
    static_assert(maxRenames > 0);
    if (m_renames >= maxRenames)
        return;
    ++m_renames;
    onReply(this,
            m_bus->call(this, AvahiBus::ServerPath, AvahiBus::ServerInterface,
                        QStringLiteral("GetAlternativeServiceName"), {m_name}),
            m_life, QLatin1String("s"), [this](const QVariant &alternative) {
                m_name = alternative.toString();
                m_establishedName.clear();
                m_bus->send(m_groupPath, groupInterface, QStringLiteral("Reset"));
                addService();
            });
}
