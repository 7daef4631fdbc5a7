#include "relayhostfinder.h"

#include "avahibus.h"
#include "relayhostlist.h"
#include "socketaddress.h"

#include <QDBusObjectPath>

const QString RelayHostFinder::ServiceType = QStringLiteral("_vardis._tcp");

namespace {

const QString browserInterface = QStringLiteral("org.freedesktop.Avahi.ServiceBrowser");
const QString resolverInterface = QStringLiteral("org.freedesktop.Avahi.ServiceResolver");
constexpr int anyInterface = -1;
constexpr int anyProtocol = -1;
// Signals kept while their object's path is not known yet; a responder sends a few at most.
constexpr qsizetype maxEarlySignals = 256;

// ItemNew and ItemRemove: interface, protocol, name, type, domain, flags.
const QLatin1String itemSignature("iisssu");
// Found: interface, protocol, name, type, domain, host, address protocol, address, port, TXT,
// flags.
const QLatin1String foundSignature("iissssisqaayu");

QString itemKey(const QVariantList &item)
{
    return QStringLiteral("%1 %2 %3 %4")
        .arg(item[0].toInt())
        .arg(item[1].toInt())
        .arg(item[2].toString(), item[4].toString());
}

// A link-local address is reached through the interface it was seen on: "fe80::1%eth0".
QString joinableAddress(const QString &address, int interfaceIndex)
{
    const std::optional<SocketAddress> parsed = SocketAddress::parse(address);
    if (!parsed || !parsed->isLinkLocal() || interfaceIndex <= 0)
        return address;
    return parsed->withScope(quint32(interfaceIndex)).addressText();
}

} // namespace

RelayHostFinder::RelayHostFinder(RelayHostList &hosts, QObject *parent)
    : QObject(parent), m_hosts(hosts), m_bus(new AvahiBus(this))
{
    m_bus->subscribe(browserInterface, QStringLiteral("ItemNew"),
                     [this](const QDBusMessage &message) { onItemNew(message); });
    m_bus->subscribe(browserInterface, QStringLiteral("ItemRemove"),
                     [this](const QDBusMessage &message) { onItemRemove(message); });
    m_bus->subscribe(resolverInterface, QStringLiteral("Found"),
                     [this](const QDBusMessage &message) { onFound(message); });
    connect(m_bus, &AvahiBus::up, this, &RelayHostFinder::browse);
    connect(m_bus, &AvahiBus::down, this, &RelayHostFinder::forget);
}

void RelayHostFinder::browse()
{
    make(QStringLiteral("ServiceBrowserNew"),
         {anyInterface, anyProtocol, ServiceType, QString(), 0u},
         [this](const QString &path) { m_browserPath = path; });
}

void RelayHostFinder::forget()
{
    // What the responder held went with it.
    m_pendingMakes = 0;
    m_browserPath.clear();
    m_resolvers.clear();
    m_keysByResolver.clear();
    m_early.clear();
    m_hosts.clear();
}

void RelayHostFinder::make(const QString &method, const QVariantList &arguments,
                           std::function<void(const QString &path)> onMade)
{
    const auto made = [this, onMade = std::move(onMade)](const QDBusMessage &reply) {
        --m_pendingMakes;
        if (const std::optional<QVariant> path = AvahiBus::valueOf(reply, QLatin1String("o"))) {
            const QString object = qvariant_cast<QDBusObjectPath>(*path).path();
            onMade(object);
            replayEarly(object);
        }
        if (m_pendingMakes == 0)
            m_early.clear();
    };
    if (m_bus->call(this, AvahiBus::ServerPath, AvahiBus::ServerInterface, method, arguments, made))
        ++m_pendingMakes;
}

void RelayHostFinder::onItemNew(const QDBusMessage &message)
{
    if (message.signature() != itemSignature)
        return;
    if (message.path() != m_browserPath)
        return keepEarly(message);
    const QVariantList item = message.arguments();
    const QString key = itemKey(item);
    if (m_resolvers.contains(key))
        return;
    m_resolvers.insert(key, QString());
    // The resolver follows the announcement, so a host whose address changes is told again.
    // It asks for an address of the family the announcement came over: an IPv6-only host is
    // seen over IPv6 alone, and one with both is seen, and listed, over IPv4 too.
    make(QStringLiteral("ServiceResolverNew"),
         {item[0], item[1], item[2], item[3], item[4], item[1], 0u},
         [this, key](const QString &path) {
             const auto resolver = m_resolvers.find(key);
             if (resolver == m_resolvers.end()) {
                 // Removed while the resolver was being made.
                 m_bus->send(path, resolverInterface, QStringLiteral("Free"));
                 return;
             }
             *resolver = path;
             m_keysByResolver.insert(path, key);
         });
}

void RelayHostFinder::onItemRemove(const QDBusMessage &message)
{
    if (message.signature() != itemSignature || message.path() != m_browserPath)
        return;
    const QString key = itemKey(message.arguments());
    const auto resolver = m_resolvers.constFind(key);
    if (resolver == m_resolvers.cend())
        return;
    if (!resolver->isEmpty()) {
        m_bus->send(*resolver, resolverInterface, QStringLiteral("Free"));
        m_keysByResolver.remove(*resolver);
    }
    m_resolvers.erase(resolver);
    m_hosts.removeHost(key);
}

void RelayHostFinder::onFound(const QDBusMessage &message)
{
    if (message.signature() != foundSignature)
        return;
    const auto key = m_keysByResolver.constFind(message.path());
    if (key == m_keysByResolver.cend())
        return keepEarly(message);
    const QVariantList found = message.arguments();
    m_hosts.setHost(*key, found[2].toString(),
                    joinableAddress(found[7].toString(), found[0].toInt()),
                    quint16(found[8].toUInt()));
}

void RelayHostFinder::keepEarly(const QDBusMessage &message)
{
    if (m_pendingMakes > 0 && m_early.size() < maxEarlySignals)
        m_early.append(message);
}

void RelayHostFinder::replayEarly(const QString &path)
{
    QList<QDBusMessage> early;
    QList<QDBusMessage> others;
    for (const QDBusMessage &message : std::as_const(m_early))
        (message.path() == path ? early : others).append(message);
    m_early = others;
    for (const QDBusMessage &message : std::as_const(early)) {
        if (message.member() == QLatin1String("ItemNew"))
            onItemNew(message);
        else if (message.member() == QLatin1String("ItemRemove"))
            onItemRemove(message);
        else
            onFound(message);
    }
}
