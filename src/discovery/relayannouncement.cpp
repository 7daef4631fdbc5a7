#include "relayannouncement.h"

#include "avahibus.h"
#include "relayhostfinder.h"

#include <QByteArrayList>
#include <QDBusMetaType>
#include <QDBusObjectPath>

namespace {

const QString groupInterface = QStringLiteral("org.freedesktop.Avahi.EntryGroup");
constexpr int anyInterface = -1;
// Over IPv4 and IPv6 alike: the relay listens on both.
constexpr int anyProtocol = -1;
// The entry group's states.
constexpr int established = 2;
constexpr int collision = 3;
// A clash with every alternative name in turn is a LAN gone wrong: give up after these.
constexpr int maxRenames = 20;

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
    m_bus->call(this, AvahiBus::ServerPath, AvahiBus::ServerInterface,
                QStringLiteral("GetHostName"), {}, [this](const QDBusMessage &reply) {
                    if (const auto hostName = AvahiBus::valueOf(reply, QLatin1String("s"))) {
                        m_name = hostName->toString();
                        makeGroup();
                    }
                });
}

void RelayAnnouncement::makeGroup()
{
    m_bus->call(this, AvahiBus::ServerPath, AvahiBus::ServerInterface,
                QStringLiteral("EntryGroupNew"), {}, [this](const QDBusMessage &reply) {
                    if (const auto path = AvahiBus::valueOf(reply, QLatin1String("o"))) {
                        m_groupPath = qvariant_cast<QDBusObjectPath>(*path).path();
                        addService();
                    }
                });
}

void RelayAnnouncement::forget()
{
    m_groupPath.clear();
    m_establishedName.clear();
}

void RelayAnnouncement::addService()
{
    const QVariantList service{anyInterface,
                               anyProtocol,
                               0u,
                               m_name,
                               RelayHostFinder::ServiceType,
                               QString(),
                               QString(),
                               QVariant::fromValue(m_port),
                               QVariant::fromValue(QByteArrayList())};
    m_bus->call(this, m_groupPath, groupInterface, QStringLiteral("AddService"), service,
                [this](const QDBusMessage &reply) {
                    if (reply.type() == QDBusMessage::ReplyMessage)
                        m_bus->send(m_groupPath, groupInterface, QStringLiteral("Commit"));
                    // Another service of this machine has the name already.
                    else if (reply.errorName() ==
                             QLatin1String("org.freedesktop.Avahi.CollisionError"))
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
    m_bus->call(this, AvahiBus::ServerPath, AvahiBus::ServerInterface,
                QStringLiteral("GetAlternativeServiceName"), {m_name},
                [this](const QDBusMessage &reply) {
                    if (const auto alternative = AvahiBus::valueOf(reply, QLatin1String("s"))) {
                        m_name = alternative->toString();
                        m_establishedName.clear();
                        m_bus->send(m_groupPath, groupInterface, QStringLiteral("Reset"));
                        addService();
                    }
                });
}
