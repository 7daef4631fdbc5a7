#include "backoff.h"
#include "busprobe.h"
#include "fixture.h"
#include "hostprobe.h"
#include "relayannouncement.h"
#include "relayhostfinder.h"
#include "relayhostlist.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

// Finding and announcing against a system bus that has no mDNS responder on it, against one
// that accepts and says nothing and against one that comes later: nothing is found, announced,
// started or printed, the loop never waits, and they keep trying. And asking a host found
// whether it still takes joins, as the prompt does when it opens.
class TestDiscoveryBus : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void busWithoutResponder();
    void silentBusHoldsNothingUp();
    void busThatComesLaterIsFound();
    void noBusAtAll();
    // Whether a listed host still takes joins.
    void hostProbe_data();
    void hostProbe();

private:
    QStringList m_printed;
};

namespace {

QStringList *printedMessages = nullptr;

void collectMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    if (printedMessages)
        printedMessages->append(text);
}

// A private bus of the test's own, allowing everything, on which the responder could be
// started on demand (a service file whose program leaves a mark): nothing may start it.
class PrivateBus
{
public:
    // On socketPath, or on one of its own.
    bool start(const QString &socketPath = QString())
    {
        const QString socket =
            socketPath.isEmpty() ? m_dir.filePath(QStringLiteral("bus")) : socketPath;
        const QString services = m_dir.filePath(QStringLiteral("services"));
        QDir().mkpath(services);
        writeFile(QStringLiteral("services/avahi.service"),
                  QStringLiteral("[D-BUS Service]\nName=org.freedesktop.Avahi\n"
                                 "Exec=/usr/bin/touch %1\n")
                      .arg(startedMark()));
        writeFile(
            QStringLiteral("bus.conf"),
            QStringLiteral(
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:path=%1</listen>"
                "<servicedir>%2</servicedir><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                .arg(socket, services));
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                        QStringLiteral("--config-file=") + m_dir.filePath("bus.conf")});
        if (!m_daemon.waitForStarted(5000))
            return false;
        QElapsedTimer waited;
        waited.start();
        while (!m_daemon.canReadLine() && waited.elapsed() < 5000)
            m_daemon.waitForReadyRead(100);
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        return !m_address.isEmpty();
    }
    ~PrivateBus()
    {
        for (QProcess *process : {&m_monitor, &m_daemon}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }
    QString address() const { return m_address; }
    QString startedMark() const { return m_dir.filePath(QStringLiteral("responder-started")); }
    void stop()
    {
        m_daemon.terminate();
        m_daemon.waitForFinished(5000);
    }

    // Everything sent on the bus from now on, as dbus-monitor prints it.
    bool startMonitor()
    {
        m_monitor.start(QStringLiteral("dbus-monitor"), {QStringLiteral("--address"), m_address});
        if (!m_monitor.waitForStarted(5000))
            return false;
        // The monitor tells the bus's greeting to itself once it watches.
        return QTest::qWaitFor([this] { return traffic().contains("NameAcquired"); }, 5000);
    }
    QByteArray traffic()
    {
        m_traffic += m_monitor.readAllStandardOutput();
        return m_traffic;
    }

private:
    void writeFile(const QString &name, const QString &text)
    {
        QFile file(m_dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }

    QTemporaryDir m_dir;
    QProcess m_daemon;
    QProcess m_monitor;
    QString m_address;
    QByteArray m_traffic;
};

// A bus that takes connections and never says a word.
class SilentBus
{
public:
    SilentBus()
    {
        m_path = m_dir.filePath(QStringLiteral("bus"));
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, QFile::encodeName(m_path).constData(), sizeof(address.sun_path));
        m_listening =
            ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
            ::listen(m_listener, 16) == 0;
    }
    ~SilentBus()
    {
        for (int fd : m_accepted)
            ::close(fd);
        ::close(m_listener);
    }
    bool listening() const { return m_listening; }
    QString address() const { return QStringLiteral("unix:path=") + m_path; }
    // Takes the connections waiting; returns how many there are so far.
    int accept()
    {
        for (int fd;
             (fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
            m_accepted.append(fd);
        return int(m_accepted.size());
    }
    // What the first connection sent, read without blocking; sets closed at end-of-file.
    QByteArray received(bool &closed)
    {
        char buffer[256];
        closed = false;
        for (;;) {
            const ssize_t got = ::recv(m_accepted.first(), buffer, sizeof(buffer), 0);
            if (got > 0) {
                m_received.append(buffer, got);
                continue;
            }
            closed = got == 0;
            return m_received;
        }
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
    int m_listener = -1;
    bool m_listening = false;
    QList<int> m_accepted;
    QByteArray m_received;
};

bool hasDbusDaemon()
{
    return !QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty() &&
           !QStandardPaths::findExecutable(QStringLiteral("dbus-monitor")).isEmpty();
}

} // namespace

void TestDiscoveryBus::init()
{
    m_printed.clear();
    printedMessages = &m_printed;
    qInstallMessageHandler(collectMessage);
}

void TestDiscoveryBus::cleanup()
{
    qInstallMessageHandler(nullptr);
    printedMessages = nullptr;
}

void TestDiscoveryBus::busWithoutResponder()
{
    if (!hasDbusDaemon())
        QSKIP("dbus-daemon or dbus-monitor is not installed (package dbus-daemon, dbus-bin)");
    PrivateBus bus;
    QVERIFY(bus.start());
    QVERIFY(bus.startMonitor());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().toUtf8());
    {
        RelayHostList hosts;
        RelayHostFinder finder(hosts);
        RelayAnnouncement announcement(10000);
        QSignalSpy announced(&announcement, &RelayAnnouncement::announced);
        // Both reach the bus and ask whether the responder is there, and are told it is not.
        QTRY_COMPARE_WITH_TIMEOUT(bus.traffic().count("member=GetNameOwner"), 2, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(bus.traffic().count("org.freedesktop.DBus.Error.NameHasNoOwner"),
                                  2, 10000);
        // A turn of the loop more for the answers to be taken.
        bool turned = false;
        QTimer::singleShot(0, [&turned] { turned = true; });
        QTRY_VERIFY(turned);
        QCOMPARE(hosts.rowCount(), 0);
        QCOMPARE(announced.count(), 0);
        QVERIFY(announcement.name().isEmpty());
        // The bus going away under them is no error either.
        bus.stop();
        turned = false;
        QTimer::singleShot(0, [&turned] { turned = true; });
        QTRY_VERIFY(turned);
    }
    const QByteArray traffic = bus.traffic();
    QVERIFY2(!traffic.contains("destination=org.freedesktop.Avahi"), traffic.constData());
    QVERIFY2(!traffic.contains("StartServiceByName"), traffic.constData());
    QVERIFY(!QFile::exists(bus.startedMark()));
    QCOMPARE(m_printed, QStringList());
}

void TestDiscoveryBus::silentBusHoldsNothingUp()
{
    SilentBus bus;
    QVERIFY(bus.listening());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().toUtf8());
    RelayHostList hosts;
    auto finder = std::make_unique<RelayHostFinder>(hosts);
    auto announcement = std::make_unique<RelayAnnouncement>(10000);
    QSignalSpy unavailable(announcement.get(), &RelayAnnouncement::unavailable);
    bool turned = false;
    QTimer::singleShot(0, [&turned] { turned = true; });
    // Both constructors returned while the bus said nothing, and the loop turns: the test
    // reads their questions in this same thread.
    QTRY_COMPARE(bus.accept(), 2);
    bool closed = false;
    QTRY_VERIFY(bus.received(closed).contains("AUTH EXTERNAL "));
    QVERIFY(turned);
    QVERIFY(!closed);
    // Unanswered, they give up and hang up, and say why.
    QTRY_VERIFY_WITH_TIMEOUT((bus.received(closed), closed), BusProbe::AnswerTimeoutMs + 5000);
    QTRY_COMPARE(unavailable.count(), 1);
    QCOMPARE(unavailable.first().first().toString(),
             QStringLiteral("no system bus answers at ") + bus.address());
    QCOMPARE(bus.accept(), 2);
    // Then, later, they ask again, and never hold the loop up meanwhile.
    turned = false;
    QTimer::singleShot(0, [&turned] { turned = true; });
    QTRY_VERIFY(turned);
    QTRY_COMPARE_WITH_TIMEOUT(bus.accept(), 4, Backoff::FirstMs + 5000);
    QCOMPARE(hosts.rowCount(), 0);
    finder.reset();
    announcement.reset();
    QCOMPARE(m_printed, QStringList());
}

void TestDiscoveryBus::busThatComesLaterIsFound()
{
    if (!hasDbusDaemon())
        QSKIP("dbus-daemon or dbus-monitor is not installed (package dbus-daemon, dbus-bin)");
    QTemporaryDir dir;
    const QString socket = dir.filePath(QStringLiteral("system_bus_socket"));
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).toUtf8());
    RelayHostList hosts;
    RelayHostFinder finder(hosts);
    RelayAnnouncement announcement(10000);
    QSignalSpy unavailable(&announcement, &RelayAnnouncement::unavailable);
    QTRY_COMPARE(unavailable.count(), 1);
    QCOMPARE(unavailable.first().first().toString(),
             QStringLiteral("no system bus answers at unix:path=") + socket);

    PrivateBus bus;
    QVERIFY(bus.start(socket));
    QVERIFY(bus.startMonitor());
    // Both find it on one of their next tries, and are told the responder is not on it.
    QTRY_COMPARE_WITH_TIMEOUT(bus.traffic().count("member=GetNameOwner"), 2, 3 * Backoff::MaxMs);
    QTRY_COMPARE_WITH_TIMEOUT(bus.traffic().count("org.freedesktop.DBus.Error.NameHasNoOwner"), 2,
                              10000);
    QTRY_COMPARE(unavailable.last().first().toString(),
                 QStringLiteral("no mDNS responder (avahi-daemon) on the system bus"));
    QCOMPARE(hosts.rowCount(), 0);
    QCOMPARE(m_printed, QStringList());
}

void TestDiscoveryBus::noBusAtAll()
{
    QTemporaryDir dir;
    const QStringList addresses{
        QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("nobody-listens")),
        QStringLiteral("tcp:host=127.0.0.1,port=1"), QStringLiteral("garbage")};
    for (const QString &address : addresses) {
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
        BusProbe probe;
        QSignalSpy silent(&probe, &BusProbe::silent);
        QSignalSpy answered(&probe, &BusProbe::answered);
        probe.start(BusProbe::systemBusAddress());
        // Told from the loop, at its next turn, however the address fails.
        QCOMPARE(silent.count(), 0);
        QTRY_COMPARE(silent.count(), 1);
        QCOMPARE(answered.count(), 0);
        RelayHostList hosts;
        RelayHostFinder finder(hosts);
        RelayAnnouncement announcement(10000);
        QCoreApplication::processEvents();
        QCOMPARE(hosts.rowCount(), 0);
    }
    QCOMPARE(m_printed, QStringList());
}

void TestDiscoveryBus::hostProbe_data()
{
    QTest::addColumn<QString>("whom");
    QTest::addColumn<bool>("answered");
    QTest::newRow("a relay, chatting meanwhile") << "relay" << true;
    QTest::newRow("a relay on IPv6") << "relay ::1" << true;
    QTest::newRow("nobody listens") << "nobody" << false;
    QTest::newRow("not an address") << "host.local" << false;
}

void TestDiscoveryBus::hostProbe()
{
    QFETCH(QString, whom);
    QFETCH(bool, answered);
    if (whom == QLatin1String("relay ::1") && !hasIpv6Loopback())
        QSKIP("no ::1 on this machine");
    BareRelay relay;
    ReservedPort nobody;
    RawPeer chatter;
    QVERIFY(chatter.connectTo(relay.port()));
    QTRY_COMPARE(relay.connections(), 1);
    // The relay sends to the probe's connection too while it is there: what it sends must not
    // turn the probe's close into a reset, which a window hosting shows in a box.
    QTimer chatting;
    QObject::connect(&chatting, &QTimer::timeout, &chatting, [&chatter] {
        chatter.send(QByteArray(1024, 'x'));
        chatter.received();
    });
    chatting.start(0);
    HostProbe probe;
    QSignalSpy finished(&probe, &HostProbe::finished);
    QSignalSpy closed(&probe, &HostProbe::closed);
    const QString address = whom == QLatin1String("relay")       ? QStringLiteral("127.0.0.1")
                            : whom == QLatin1String("relay ::1") ? QStringLiteral("::1")
                            : whom == QLatin1String("nobody")    ? QStringLiteral("127.0.0.1")
                                                                 : whom;
    const quint16 port = whom == QLatin1String("nobody") ? nobody.port() : relay.port();
    probe.start(address, port, 3000);
    QCOMPARE(finished.count(), 0);
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toBool(), answered);
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 5000);
    QTRY_COMPARE(relay.connections(), 1);
    chatting.stop();
    QCOMPARE(relay.reported, QStringList());
    QCOMPARE(finished.count(), 1);
}

QTEST_GUILESS_MAIN(TestDiscoveryBus)
#include "tst_discoverybus.moc"
