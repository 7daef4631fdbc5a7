#include "relayhostfinder.h"

#include "avahibus.h"
#include "hostprobe.h"
#include "relayhostlist.h"
#include "socketaddress.h"

#include <QDBusObjectPath>
#include <QTimer>

const QString RelayHostFinder::ServiceType = QStringLiteral("_vardis._tcp");

namespace {

const QString browserInterface = QStringLiteral("org.freedesktop.Avahi.ServiceBrowser");
const QString resolverInterface = QStringLiteral("org.freedesktop.Avahi.ServiceResolver");
constexpr int anyInterface = -1;
constexpr int anyProtocol = -1;
// Signals kept while their object's path is not known yet; a responder sends a few for each
// call at most.
constexpr qsizetype maxEarlySignals = 256;
// An announcement whose host never answers is asked this often, then left until refresh().
constexpr int maxResolveFailures = 5;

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
    m_bus->subscribe(resolverInterface, QStringLiteral("Failure"),
                     [this](const QDBusMessage &message) { onFailure(message); });
    connect(m_bus, &AvahiBus::up, this, &RelayHostFinder::browse);
    connect(m_bus, &AvahiBus::down, this, &RelayHostFinder::forget);
}

void RelayHostFinder::refresh()
{
    for (auto it = m_announcements.begin(); it != m_announcements.end(); ++it) {
        it->refreshing = true;
        it->failures = 0;
        enqueue(it.key());
    }
}

void RelayHostFinder::browse()
{
    make(QStringLiteral("ServiceBrowserNew"),
         {anyInterface, anyProtocol, ServiceType, QString(), 0u},
         [this, life = m_life](const QDBusMessage &reply) {
             if (const auto path = AvahiBus::valueOf(reply, QLatin1String("o"))) {
                 m_browserPath = qvariant_cast<QDBusObjectPath>(*path).path();
                 m_browseBackoff.reset();
                 return;
             }
             // A responder that is slow to start, or stopped for a while, is asked again.
             QTimer::singleShot(m_browseBackoff.next(), this, [this, life] {
                 if (life == m_life && m_browserPath.isEmpty() && m_bus->isUp())
                     browse();
             });
         });
}

void RelayHostFinder::forget()
{
    // What the responder held went with it.
    ++m_life;
    m_inFlight = 0;
    m_browserPath.clear();
    m_announcements.clear();
    m_keysByResolver.clear();
    m_queue.clear();
    m_probeQueue.clear();
    m_early.clear();
    m_callsMadeAt.clear();
    m_hosts.clear();
}

void RelayHostFinder::make(const QString &method, const QVariantList &arguments,
                           std::function<void(const QDBusMessage &reply)> onMade)
{
    const quint64 madeAt = m_arrivals;
    const auto made = [this, madeAt, onMade = std::move(onMade)](const QDBusMessage &reply) {
        --m_inFlight;
        m_callsMadeAt.erase(m_callsMadeAt.find(madeAt));
        onMade(reply);
        if (const auto path = AvahiBus::valueOf(reply, QLatin1String("o")))
            replayEarly(qvariant_cast<QDBusObjectPath>(*path).path());
        dropEarlyOfNoCall();
        pump();
    };
    if (m_bus->call(this, AvahiBus::ServerPath, AvahiBus::ServerInterface, method, arguments,
                    made)) {
        ++m_inFlight;
        m_callsMadeAt.insert(madeAt);
    }
}

void RelayHostFinder::onItemNew(const QDBusMessage &message)
{
    if (message.signature() != itemSignature)
        return;
    if (message.path() != m_browserPath)
        return keepEarly(message);
    const QVariantList item = message.arguments();
    const QString key = itemKey(item);
    if (m_announcements.contains(key))
        return;
    Announcement announcement;
    announcement.item = item;
    m_announcements.insert(key, announcement);
    enqueue(key);
}

void RelayHostFinder::onItemRemove(const QDBusMessage &message)
{
    if (message.signature() != itemSignature || message.path() != m_browserPath)
        return;
    const QString key = itemKey(message.arguments());
    const auto announcement = m_announcements.find(key);
    if (announcement == m_announcements.end())
        return;
    freeResolver(*announcement);
    // A resolver still being made is freed when its path comes; a queued key is skipped.
    m_announcements.erase(announcement);
    m_hosts.removeHost(key);
}

void RelayHostFinder::enqueue(const QString &key)
{
    Announcement &announcement = m_announcements[key];
    if (announcement.waiting || !announcement.resolver.isEmpty())
        return;
    announcement.waiting = true;
    m_queue.push_back(key);
    pump();
}

void RelayHostFinder::pump()
{
    while (m_inFlight < MaxCallsInFlight && !m_queue.empty() && m_bus->isUp()) {
        const QString key = m_queue.front();
        m_queue.pop_front();
        if (m_announcements.contains(key))
            makeResolver(key);
    }
}

void RelayHostFinder::makeResolver(const QString &key)
{
    const QVariantList item = m_announcements.value(key).item;
    // An address of the family the announcement came over: an IPv6-only host is seen over
    // IPv6 alone, and one with both is seen, and listed, over IPv4 too.
    make(QStringLiteral("ServiceResolverNew"),
         {item[0], item[1], item[2], item[3], item[4], item[1], 0u},
         [this, key](const QDBusMessage &reply) {
             const auto path = AvahiBus::valueOf(reply, QLatin1String("o"));
             const auto announcement = m_announcements.find(key);
             if (announcement == m_announcements.end()) {
                 // Removed while the resolver was being made.
                 if (path)
                     m_bus->send(qvariant_cast<QDBusObjectPath>(*path).path(), resolverInterface,
                                 QStringLiteral("Free"));
                 return;
             }
             announcement->waiting = false;
             if (!path)
                 return retryLater(key);
             announcement->resolver = qvariant_cast<QDBusObjectPath>(*path).path();
             m_keysByResolver.insert(announcement->resolver, key);
         });
}

void RelayHostFinder::retryLater(const QString &key)
{
    Announcement &announcement = m_announcements[key];
    if (++announcement.failures >= maxResolveFailures) {
        // Asked often enough: a row it had goes, and refresh() asks again.
        if (announcement.refreshing)
            m_hosts.removeHost(key);
        announcement.refreshing = false;
        return;
    }
    QTimer::singleShot(announcement.backoff.next(), this, [this, key, life = m_life] {
        if (life == m_life && m_announcements.contains(key))
            enqueue(key);
    });
}

void RelayHostFinder::freeResolver(Announcement &announcement)
{
    if (announcement.resolver.isEmpty())
        return;
    m_bus->send(announcement.resolver, resolverInterface, QStringLiteral("Free"));
    m_keysByResolver.remove(announcement.resolver);
    announcement.resolver.clear();
}

void RelayHostFinder::onFound(const QDBusMessage &message)
{
    if (message.signature() != foundSignature)
        return;
    const auto key = m_keysByResolver.constFind(message.path());
    if (key == m_keysByResolver.cend())
        return keepEarly(message);
    const QString found = *key;
    Announcement &announcement = m_announcements[found];
    freeResolver(announcement);
    announcement.failures = 0;
    announcement.backoff.reset();
    const QVariantList answer = message.arguments();
    const QString name = answer[2].toString();
    const QString address = joinableAddress(answer[7].toString(), answer[0].toInt());
    const auto port = quint16(answer[8].toUInt());
    if (!announcement.refreshing)
        return m_hosts.setHost(found, name, address, port);
    announcement.refreshing = false;
    m_probeQueue.push_back({found, name, address, port});
    probeNext();
}

void RelayHostFinder::onFailure(const QDBusMessage &message)
{
    const auto key = m_keysByResolver.constFind(message.path());
    if (key == m_keysByResolver.cend())
        return keepEarly(message);
    const QString failed = *key;
    Announcement &announcement = m_announcements[failed];
    freeResolver(announcement);
    // Asked again and silent: its row goes until it answers again.
    if (announcement.refreshing) {
        announcement.refreshing = false;
        m_hosts.removeHost(failed);
        return;
    }
    retryLater(failed);
}

void RelayHostFinder::probeNext()
{
    if (m_probesInFlight >= MaxProbesInFlight || m_probeQueue.empty())
        return;
    const Answer answer = m_probeQueue.front();
    m_probeQueue.pop_front();
    ++m_probesInFlight;
    auto *probe = new HostProbe(this);
    connect(probe, &HostProbe::closed, this, [this, probe, life = m_life] {
        probe->deleteLater();
        if (life != m_life)
            return;
        --m_probesInFlight;
        probeNext();
    });
    connect(probe, &HostProbe::finished, this, [this, answer, life = m_life](bool answered) {
        if (life != m_life || !m_announcements.contains(answer.key))
            return;
        if (answered)
            m_hosts.setHost(answer.key, answer.name, answer.address, answer.port);
        else
            m_hosts.removeHost(answer.key);
    });
    probe->start(answer.address, answer.port, AnswerTimeoutMs);
    probeNext();
}

void RelayHostFinder::keepEarly(const QDBusMessage &message)
{
    if (m_callsMadeAt.empty())
        return freeStray(message);
    if (qsizetype(m_early.size()) < maxEarlySignals)
        m_early.push_back({m_arrivals++, message});
}

void RelayHostFinder::freeStray(const QDBusMessage &message)
{
    // A resolver made after its call had timed out is ours all the same: the responder keeps
    // it, querying and counted against the objects it lets us have, until it is freed.
    if (message.interface() == resolverInterface)
        m_bus->send(message.path(), resolverInterface, QStringLiteral("Free"));
}

void RelayHostFinder::dropEarlyOfNoCall()
{
    // A signal that came before every call still unanswered was made is of none of them: a
    // late one from a freed object, or from one whose call timed out. Kept, such signals would
    // fill the room of real ones.
    while (!m_early.empty() &&
           (m_callsMadeAt.empty() || m_early.front().arrival < *m_callsMadeAt.begin())) {
        freeStray(m_early.front().message);
        m_early.pop_front();
    }
}

void RelayHostFinder::replayEarly(const QString &path)
{
    QList<QDBusMessage> early;
    for (auto it = m_early.begin(); it != m_early.end();) {
        if (it->message.path() == path) {
            early.append(it->message);
            it = m_early.erase(it);
        } else {
            ++it;
        }
    }
    for (const QDBusMessage &message : std::as_const(early)) {
        if (message.member() == QLatin1String("ItemNew"))
            onItemNew(message);
        else if (message.member() == QLatin1String("ItemRemove"))
            onItemRemove(message);
        else if (message.member() == QLatin1String("Found"))
            onFound(message);
        else
            onFailure(message);
    }
}
