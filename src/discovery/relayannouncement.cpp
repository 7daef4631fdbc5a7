/*
 * Keeps one service registered with the mDNS responder through a chain of asynchronous D-Bus
 * calls: ask the server's state, fetch the host name, make or reset an entry group, add the
 * service, commit. Whether it is published shows only in the group's StateChanged signal, which
 * leads to announced(). From publish() on, reply handlers compare the m_attempt they captured with
 * the current one, so withdraw(), forget(), failed() and a newer publish() cancel what is pending.
 * A failure in the current attempt ends in failed(), which arms m_retry to run begin() again.
 */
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
// The responder's states.
constexpr int serverRunning = 2;
constexpr int serverFailure = 4;
// The entry group's states.
constexpr int established = 2;
constexpr int collision = 3;
constexpr int groupFailure = 4;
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
    m_bus->subscribe(AvahiBus::ServerInterface, QStringLiteral("StateChanged"),
                     [this](const QDBusMessage &message) {
                         // The signature is checked before the arguments are read: constFirst() on
                         // an empty list is undefined.
                         if (message.path() == AvahiBus::ServerPath &&
                             message.signature() == QLatin1String("is"))
                             onServerState(message.arguments().constFirst().toInt());
                     });
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &RelayAnnouncement::begin);
    connect(m_bus, &AvahiBus::up, this, &RelayAnnouncement::begin);
    connect(m_bus, &AvahiBus::down, this, &RelayAnnouncement::forget);
    connect(m_bus, &AvahiBus::missing, this, &RelayAnnouncement::unavailable);
}

RelayAnnouncement::~RelayAnnouncement()
{
    // The responder also withdraws it once our connection is gone.
    if (!m_groupPath.isEmpty())
        m_bus->send(m_groupPath, groupInterface, QStringLiteral("Free"));
}

// Runs when the bus comes up and at each retry. A responder that is already running sends no
// StateChanged, so its state is asked for.
void RelayAnnouncement::begin()
{
    m_bus->call(this, AvahiBus::ServerPath, AvahiBus::ServerInterface, QStringLiteral("GetState"),
                {}, [this](const QDBusMessage &reply) {
                    if (const auto state = AvahiBus::valueOf(reply, QLatin1String("i")))
                        onServerState(state->toInt());
                    else
                        failed(AvahiBus::failureText(reply));
                });
}

// States other than running and failure only withdraw and wait: the StateChanged that brings 2
// publishes again, without the retry timer.
void RelayAnnouncement::onServerState(int state)
{
    if (state == serverRunning)
        return publish();
    // Registering or in a collision: the machine's name is being claimed, perhaps a new one.
    withdraw();
    if (state == serverFailure)
        failed(QStringLiteral("the mDNS responder failed"));
}

void RelayAnnouncement::publish()
{
    // A newer attempt makes whatever an earlier one still waits for stale.
    ++m_attempt;
    // The machine's name as the responder knows it now: after a clash it is a new one.
    m_bus->call(this, AvahiBus::ServerPath, AvahiBus::ServerInterface,
                QStringLiteral("GetHostName"), {},
                [this, attempt = m_attempt](const QDBusMessage &reply) {
                    // If this call was made in attempt 3 and withdraw() has since raised m_attempt
                    // to 4, the reply is dropped and the chain ends here.
                    if (attempt != m_attempt)
                        return;
                    const auto hostName = AvahiBus::valueOf(reply, QLatin1String("s"));
                    if (!hostName)
                        return failed(AvahiBus::failureText(reply));
                    m_name = hostName->toString();
                    // A fresh host name starts with the full allowance of renames.
                    m_renames = 0;
                    if (m_groupPath.isEmpty())
                        return makeGroup();
                    // A group kept from before still holds the old entry, so it is emptied before
                    // the service is added to it again.
                    m_bus->send(m_groupPath, groupInterface, QStringLiteral("Reset"));
                    addService();
                });
}

void RelayAnnouncement::makeGroup()
{
    m_bus->call(this, AvahiBus::ServerPath, AvahiBus::ServerInterface,
                QStringLiteral("EntryGroupNew"), {},
                [this, attempt = m_attempt](const QDBusMessage &reply) {
                    const auto path = AvahiBus::valueOf(reply, QLatin1String("o"));
                    // Only this reply knows the path of a group made for a stale attempt; unless
                    // freed here, it would stay with the responder as long as the connection does.
                    if (path && attempt != m_attempt)
                        m_bus->send(qvariant_cast<QDBusObjectPath>(*path).path(), groupInterface,
                                    QStringLiteral("Free"));
                    if (attempt != m_attempt)
                        return;
                    if (!path)
                        return failed(AvahiBus::failureText(reply));
                    m_groupPath = qvariant_cast<QDBusObjectPath>(*path).path();
                    addService();
                });
}

// The group's path is kept, so that the next publish() resets and reuses the group instead of
// making another.
void RelayAnnouncement::withdraw()
{
    ++m_attempt;
    if (!m_groupPath.isEmpty())
        m_bus->send(m_groupPath, groupInterface, QStringLiteral("Reset"));
    m_establishedName.clear();
}

// No Free is sent, as the group went with the responder. The retry is stopped because up() runs
// begin() anyway.
void RelayAnnouncement::forget()
{
    ++m_attempt;
    m_retry.stop();
    m_groupPath.clear();
    m_establishedName.clear();
}

void RelayAnnouncement::addService()
{
    // Order and types must match what AddService expects: 0u goes out as "u", and fromValue()
    // keeps m_port a quint16, sent as "q".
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
                [this, attempt = m_attempt](const QDBusMessage &reply) {
                    if (attempt != m_attempt)
                        return;
                    // The entry is only in the group so far; nothing is announced before Commit.
                    if (reply.type() == QDBusMessage::ReplyMessage)
                        return commit();
                    // Another service of this machine has the name already.
                    if (reply.errorName() == QLatin1String("org.freedesktop.Avahi.CollisionError"))
                        return takeAlternativeName();
                    failed(AvahiBus::failureText(reply));
                });
}

void RelayAnnouncement::commit()
{
    m_bus->call(this, m_groupPath, groupInterface, QStringLiteral("Commit"), {},
                [this, attempt = m_attempt](const QDBusMessage &reply) {
                    if (attempt == m_attempt && reply.type() != QDBusMessage::ReplyMessage)
                        failed(AvahiBus::failureText(reply));
                });
}

void RelayAnnouncement::onStateChanged(const QDBusMessage &message)
{
    // An empty m_groupPath, as after failed(), matches no signal, so late ones from a freed group
    // are ignored.
    if (message.path() != m_groupPath || message.signature() != QLatin1String("is"))
        return;
    const int state = message.arguments().constFirst().toInt();
    // A repeated signal for the same name is not announced twice. The back-off is reset only here,
    // so calls that succeed without the service being established do not restart it.
    if (state == established && m_establishedName != m_name) {
        m_establishedName = m_name;
        m_backoff.reset();
        emit announced(m_name);
    } else if (state == collision) {
        m_establishedName.clear();
        takeAlternativeName();
    } else if (state == groupFailure) {
        m_establishedName.clear();
        failed(QStringLiteral("the mDNS responder could not publish it"));
    }
}

void RelayAnnouncement::takeAlternativeName()
{
    static_assert(maxRenames > 0);
    // With a limit of 20, clashes 1 to 20 each ask for another name and the 21st fails.
    if (m_renames >= maxRenames)
        return failed(QStringLiteral("every alternative name is taken on the LAN"));
    ++m_renames;
    m_bus->call(this, AvahiBus::ServerPath, AvahiBus::ServerInterface,
                QStringLiteral("GetAlternativeServiceName"), {m_name},
                [this, attempt = m_attempt](const QDBusMessage &reply) {
                    if (attempt != m_attempt)
                        return;
                    const auto alternative = AvahiBus::valueOf(reply, QLatin1String("s"));
                    if (!alternative)
                        return failed(AvahiBus::failureText(reply));
                    // The new name is also what the next clash sends, so each alternative builds
                    // on the last one.
                    m_name = alternative->toString();
                    m_establishedName.clear();
                    m_bus->send(m_groupPath, groupInterface, QStringLiteral("Reset"));
                    addService();
                });
}

// A retry already running keeps its time, so several failures during one wait advance the back-off
// once.
void RelayAnnouncement::failed(const QString &why)
{
    ++m_attempt;
    // The group may be in any state after what failed: the next attempt makes a new one.
    if (!m_groupPath.isEmpty())
        m_bus->send(m_groupPath, groupInterface, QStringLiteral("Free"));
    // With the path empty, the next publish() goes through makeGroup().
    m_groupPath.clear();
    m_establishedName.clear();
    emit unavailable(why);
    // From the start again, later: the group may be gone with what failed.
    if (!m_retry.isActive())
        m_retry.start(m_backoff.next());
}
