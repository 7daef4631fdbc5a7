#include "fixture.h"
#include "serversocket.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// vardis-relay as an operator runs it: its arguments, its exit codes, what it says on stderr
// and how it ends on a signal.
class TestRelayService : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void argumentsAnswerWithOneLineAndTheirExitCode_data();
    void argumentsAnswerWithOneLineAndTheirExitCode();
    void busyPortIsToldInTheOperatorsWordsWithExitCodeOne_data();
    void busyPortIsToldInTheOperatorsWordsWithExitCodeOne();
    void addressNotUpYetIsWaitedForUntilStopped();
    void logsJoinsLeavesAndFailuresButNoChatText();
    void cutsOffAPeerThatStoppedReadingAndSaysSo();
    void burstOfJoinsIsAcceptedAndRelayedTo();
    void answersALineRightAfterAStormOfResets();
    void outOfDescriptorsKeepsRelayingAndAcceptsLater();
    void limitsTheLinesPeersCauseAndCountsTheRest();
    void refusesAnAddressPastItsLimitAndTellsItOnceASecond();
    void takesPeersOnlyFromTheNetworksAllowed_data();
    void takesPeersOnlyFromTheNetworksAllowed();
    void keepsRelayingWhileItsLogCannotBeWritten_data();
    void keepsRelayingWhileItsLogCannotBeWritten();
    void signalClosesEveryConnectionAndExitsZero_data();
    void signalClosesEveryConnectionAndExitsZero();
    void stopDeliversWhatWasQueuedToReadersStillReading_data();
    void stopDeliversWhatWasQueuedToReadersStillReading();
    void stopRelaysWhatItsSystemTookInFromAHeldBackSender();
};

namespace {

QString peerName(const RawPeer &peer)
{
    return peer.localAddress().text();
}

// One join and leave, with a reset or an orderly end. Blocking, bounded by a timeout: the relay
// is another process, and nothing of this one's loop needs to run meanwhile.
bool joinAndLeave(quint16 port, bool reset)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval bound{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool joined =
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    if (reset) {
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    ::close(fd);
    return joined;
}

// A peer of a storm: joins within 100 ms or gives up, sends half a line and resets. Nothing of
// this process's loop needs to run meanwhile.
bool sendHalfALineAndReset(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool joined = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    if (!joined && errno == EINPROGRESS) {
        pollfd ready{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof(error);
        joined = ::poll(&ready, 1, 100) == 1 &&
                 ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (joined)
        ::send(fd, "half a line, ", 13, MSG_NOSIGNAL);
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(fd);
    return joined;
}

// Waits in poll, not in the event loop, until peer has received size bytes in all.
bool waitForBytes(RawPeer &peer, qsizetype size, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (peer.received().size() < size && !timer.hasExpired(timeoutMs)) {
        pollfd ready{peer.descriptor(), POLLIN, 0};
        ::poll(&ready, 1, int(timeoutMs - timer.elapsed()));
    }
    return peer.receivedSoFar().size() >= size;
}

struct LineCounts
{
    int joins = 0;
    int leaves = 0;
    int failures = 0;
    bool operator==(const LineCounts &) const = default;
};

// Joins, leaves and peer failures the log told of: in lines of their own, or counted in the
// lines that say how many were not logged.
LineCounts toldOf(const QStringList &lines, LineCounts *inLinesOfTheirOwn = nullptr)
{
    static const QRegularExpression join(QStringLiteral("^127\\.0\\.0\\.1 port \\d+ joined, "));
    static const QRegularExpression leave(QStringLiteral("^127\\.0\\.0\\.1 port \\d+ left, "));
    static const QRegularExpression failure(
        QStringLiteral("^127\\.0\\.0\\.1 port \\d+ [a-z ,]+ \\(error \\d+\\)$"));
    static const QRegularExpression withheld(
        QStringLiteral("^(.+) not logged in the last second \\(at most 10 of each a second\\)$"));
    static const QRegularExpression count(QStringLiteral("(\\d+) (join|leave|peer failure)s?"));
    LineCounts own, all;
    for (const QString &line : lines) {
        own.joins += join.match(line).hasMatch();
        own.leaves += leave.match(line).hasMatch();
        own.failures += failure.match(line).hasMatch();
        const QRegularExpressionMatch summary = withheld.match(line);
        if (!summary.hasMatch())
            continue;
        for (auto it = count.globalMatch(summary.captured(1)); it.hasNext();) {
            const QRegularExpressionMatch counted = it.next();
            const int n = counted.captured(1).toInt();
            const QString kind = counted.captured(2);
            (kind == u"join" ? all.joins : kind == u"leave" ? all.leaves : all.failures) += n;
        }
    }
    all.joins += own.joins;
    all.leaves += own.leaves;
    all.failures += own.failures;
    if (inLinesOfTheirOwn)
        *inLinesOfTheirOwn = own;
    return all;
}

// Bytes sent to the relay that reached neither the reader nor the relay's kernel queue towards
// it: what waits in the relay's own queue, give or take the bytes acknowledged late, which
// both ends count. None when the kernel lists no such connection.
std::optional<qsizetype> queuedInRelayFor(RawPeer &reader, quint16 relayPort, qsizetype sent)
{
    int unread = 0;
    ::ioctl(reader.descriptor(), FIONREAD, &unread);
    // The relay's end of the reader's connection, as the kernel lists it.
    const std::optional<TcpQueues> atRelay = tcpQueues(relayPort, reader.localPort());
    if (!atRelay)
        return std::nullopt;
    return sent - reader.receivedSoFar().size() - unread - atRelay->unacknowledged;
}

} // namespace

void TestRelayService::init()
{
    if (relayProgram().isEmpty())
        QSKIP("VARDIS_RELAY names no relay program");
}

void TestRelayService::argumentsAnswerWithOneLineAndTheirExitCode_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QStringList>("error"); // the lines on stderr

    const QString version = QStringLiteral("vardis-relay " VARDIS_VERSION "\n");
    QTest::newRow("version") << QStringList{"--version"} << 0 << version << QStringList();
    QTest::newRow("unknown option")
        << QStringList{"--bogus"} << 2 << QString() << QStringList{"Unknown option 'bogus'."};
    QTest::newRow("port without value")
        << QStringList{"--port"} << 2 << QString() << QStringList{"Missing value after '--port'."};
    QTest::newRow("port too large")
        << QStringList{"--port", "65536"} << 2 << QString() << QStringList{"bad port '65536'"};
    QTest::newRow("port not a number")
        << QStringList{"--port", "-1"} << 2 << QString() << QStringList{"bad port '-1'"};
    QTest::newRow("host name for address") << QStringList{"--listen", "localhost"} << 2 << QString()
                                           << QStringList{"bad address 'localhost'"};
    QTest::newRow("limit not a number") << QStringList{"--max-per-address", "many"} << 2
                                        << QString() << QStringList{"bad limit 'many'"};
    QTest::newRow("network without its length")
        << QStringList{"--allow", "192.168.1.0/"} << 2 << QString()
        << QStringList{"bad network '192.168.1.0/'"};
    QTest::newRow("network too long") << QStringList{"--allow", "192.168.1.0/33"} << 2 << QString()
                                      << QStringList{"bad network '192.168.1.0/33'"};
    QTest::newRow("network by name") << QStringList{"--allow", "lan.example"} << 2 << QString()
                                     << QStringList{"bad network 'lan.example'"};
    QTest::newRow("zone of no interface")
        << QStringList{"--listen", "fe80::1%nosuchlink0"} << 2 << QString()
        << QStringList{"bad address 'fe80::1%nosuchlink0'"};
    QTest::newRow("no-announce takes no value")
        << QStringList{"--no-announce=yes"} << 2 << QString()
        << QStringList{"Unexpected value after '--no-announce'."};
    QTest::newRow("positional") << QStringList{"10000"} << 2 << QString()
                                << QStringList{"unexpected argument '10000'"};
}

void TestRelayService::argumentsAnswerWithOneLineAndTheirExitCode()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QStringList, error);

    RelayProcess relay({.arguments = arguments});
    QVERIFY(relay.process().waitForFinished(5000));
    QCOMPARE(relay.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.process().exitCode(), exitCode);
    QCOMPARE(QString::fromLocal8Bit(relay.process().readAllStandardOutput()), out);
    QCOMPARE(relay.lines(), error);
    QCOMPARE(relay.unendedLine(), QByteArray());
}

void TestRelayService::busyPortIsToldInTheOperatorsWordsWithExitCodeOne_data()
{
    QTest::addColumn<QString>("address"); // empty: none given, so every interface
    QTest::newRow("loopback") << QStringLiteral("127.0.0.1");
    QTest::newRow("IPv6 loopback") << QStringLiteral("::1");
    QTest::newRow("every IPv4 interface") << QStringLiteral("0.0.0.0");
    // A port of the test's own, bound elsewhere and never listened on: the first relay still
    // takes it.
    QTest::newRow("every interface, the port bound elsewhere") << QString();
}

void TestRelayService::busyPortIsToldInTheOperatorsWordsWithExitCodeOne()
{
    QFETCH(QString, address);
    const ReservedPort reserved;
    const QStringList listen = address.isEmpty() ? QStringList() : QStringList{"--listen", address};
    const QString firstPort = address.isEmpty() ? QString::number(reserved.port()) : "0";
    RelayProcess first({.arguments = listen + QStringList{"--port", firstPort}});
    const quint16 port = first.waitForPort();
    QVERIFY(port);

    // Each peer's own echo shows the relay took it in.
    const SocketAddress::Family family =
        address == QLatin1String("::1") ? SocketAddress::Family::IPv6 : SocketAddress::Family::IPv4;
    RawPeer a, b;
    QVERIFY(a.connectTo(SocketAddress::loopback(family, port)));
    a.send("1");
    QVERIFY(a.waitFor(1));
    QVERIFY(b.connectTo(SocketAddress::loopback(family, port)));
    b.send("2");
    QVERIFY(b.waitFor(1));
    a.send("from a");
    QVERIFY(b.waitFor(7));
    QCOMPARE(b.received(), QByteArray("2from a"));

    RelayProcess second({.arguments = listen + QStringList{"--port", QString::number(port)}});
    QVERIFY(second.process().waitForFinished(5000));
    QCOMPARE(second.process().exitCode(), 1);
    // Plain English for a Linux server's operator, whatever the window's texts say.
    const QString where =
        SocketAddress::parse(address.isEmpty() ? QStringLiteral("::") : address, port)->text();
    QCOMPARE(second.lines(),
             QStringList{
                 QStringLiteral("cannot listen on %1: address already in use (10048)").arg(where)});
    QCOMPARE(second.unendedLine(), QByteArray());

    // The first one kept its port, and ends as it should.
    ::kill(pid_t(first.processId()), SIGTERM);
    QVERIFY(first.process().waitForFinished(5000));
    QCOMPARE(first.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.process().exitCode(), 0);
    QTRY_VERIFY(a.closedByFarEnd());
    QTRY_VERIFY(b.closedByFarEnd());
}

void TestRelayService::addressNotUpYetIsWaitedForUntilStopped()
{
    // 192.0.2.0/24 is for documentation: no machine has it, so it never comes up here.
    RelayProcess relay({.arguments = {"--listen", "192.0.2.1", "--port", "0"}});
    QVERIFY(relay.waitForLine(QStringLiteral("cannot listen on 192.0.2.1 port 0: cannot assign "
                                             "requested address (10049); trying again every 1 s")));
    QCOMPARE(relay.process().state(), QProcess::Running);

    ::kill(pid_t(relay.processId()), SIGTERM);
    QVERIFY(relay.waitForLine(QStringLiteral("closing 0 connections")));
    QVERIFY(relay.process().state() == QProcess::NotRunning ||
            relay.process().waitForFinished(5000));
    QCOMPARE(relay.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.process().exitCode(), 0);
    QCOMPARE(relay.lines().size(), 3);
}

void TestRelayService::logsJoinsLeavesAndFailuresButNoChatText()
{
    // Both families, as it listens by default.
    RelayProcess relay({.arguments = {"--listen", "::", "--port", "0", "--no-announce"}});
    const quint16 port = relay.waitForPort();
    QVERIFY(port);

    RawPeer a;
    auto b = std::make_unique<RawPeer>();
    auto c = std::make_unique<RawPeer>();
    QVERIFY(a.connectTo(port));
    QVERIFY(relay.waitForLine(
        QStringLiteral("127.0.0.1 port %1 joined, 1 connection").arg(a.localPort())));
    // An IPv6 peer is named as one writes it; an IPv4 one dotted, never as "::ffff:".
    if (hasIpv6Loopback()) {
        QVERIFY(b->connectTo(SocketAddress::loopback(SocketAddress::Family::IPv6, port)));
        QVERIFY(relay.waitForLine(
            QStringLiteral("[::1] port %1 joined, 2 connections").arg(b->localPort())));
    } else {
        QVERIFY(b->connectTo(port));
        QVERIFY(relay.waitForLine(peerName(*b) + QStringLiteral(" joined, 2 connections")));
    }
    QVERIFY(c->connectTo(port));
    QVERIFY(relay.waitForLine(peerName(*c) + QStringLiteral(" joined, 3 connections")));

    a.send("a secret line");
    QVERIFY(c->waitFor(13));

    const QString bName = peerName(*b);
    b->reset();
    QVERIFY(relay.waitForLine(bName + QStringLiteral(" connection lost (error 10054)")));
    QVERIFY(relay.waitForLine(bName + QStringLiteral(" left, 2 connections")));

    // An orderly end is a leave and nothing more.
    const QString cName = peerName(*c);
    c.reset();
    QVERIFY(relay.waitForLine(cName + QStringLiteral(" left, 1 connection")));

    a.send("another secret");
    QVERIFY(a.waitFor(13 + 14));
    const QStringList lines = relay.lines();
    QCOMPARE(lines.filter(QStringLiteral("secret")), QStringList());
    QCOMPARE(lines.filter(cName).size(), 2);
    QCOMPARE(lines.filter(QStringLiteral("(unprefixed)")), QStringList());
}

void TestRelayService::cutsOffAPeerThatStoppedReadingAndSaysSo()
{
    RelayProcess relay;
    const quint16 port = relay.waitForPort();
    QVERIFY(port);
    RawPeer stopped, sender;
    stopped.setReceiveBuffer(4096);
    QVERIFY(stopped.connectTo(port));
    QVERIFY(sender.connectTo(port));
    QVERIFY(relay.waitForLine(peerName(sender) + QStringLiteral(" joined, 2 connections")));

    // The sender reads its own lines back; the stopped peer never reads.
    const QByteArray piece(64 * 1024, 'x');
    static const QRegularExpression cutOff(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(peerName(stopped)) +
        QStringLiteral(" cut off, stopped reading \\(error 10055\\)")));
    QElapsedTimer timer;
    timer.start();
    qsizetype sent = 0;
    bool seen = false;
    while (!seen && !timer.hasExpired(20000) && sent < 64 * 1024 * 1024) {
        sent += sender.sendSome(piece);
        sender.received();
        seen = relay.waitForLine(cutOff, 5).hasMatch();
    }
    QVERIFY2(seen, qPrintable(relay.lines().join(u'\n')));
    QVERIFY(relay.waitForLine(peerName(stopped) + QStringLiteral(" left, 1 connection")));
}

void TestRelayService::burstOfJoinsIsAcceptedAndRelayedTo()
{
    // The test's own descriptors: one for each peer.
    const int joins = 1000;
    rlimit limit{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
    if (limit.rlim_max < rlim_t(joins + 100))
        QSKIP("the hard descriptor limit is too low for this many peers");
    limit.rlim_cur = limit.rlim_max;
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &limit) == 0);

    // All from 127.0.0.1: without the limit one address has.
    RelayProcess relay(
        {.arguments = {"--listen", "127.0.0.1", "--port", "0", "--max-per-address", "0"}});
    const quint16 port = relay.waitForPort();
    QVERIFY(port);
    const auto relaySockets = [&relay] { return socketsOf(relay.processId()); };
    const int idle = relaySockets();

    // Every join the system answers is one the relay takes: none waits unseen in a full queue.
    QElapsedTimer timer;
    timer.start();
    const std::vector<std::unique_ptr<RawPeer>> peers = connectAtOnce(port, joins);
    QCOMPARE(int(peers.size()), joins);
    QTRY_COMPARE_WITH_TIMEOUT(relaySockets(), idle + joins, 2000);
    peers.front()->send("to everyone");
    const auto everyoneHasIt = [&peers] {
        return std::all_of(peers.begin(), peers.end(), [](const auto &peer) {
            return peer->received() == QByteArray("to everyone");
        });
    };
    QVERIFY(QTest::qWaitFor(everyoneHasIt, 2000));
}

void TestRelayService::answersALineRightAfterAStormOfResets()
{
    // Every join of the storm let in, as if each came from an address of its own.
    RelayProcess relay(
        {.arguments = {"--listen", "127.0.0.1", "--port", "0", "--max-per-address", "0"}});
    const quint16 port = relay.waitForPort();
    QVERIFY(port);
    RawPeer chatter;
    QVERIFY(chatter.connectTo(port));
    QVERIFY(relay.waitForLine(peerName(chatter) + QStringLiteral(" joined, 1 connection")));

    // As fast as one thread makes them, for a second; the relay is stopped for a quarter of it,
    // so that thousands of joins that already failed wait in its queue when it goes on.
    const pid_t relayId = pid_t(relay.processId());
    QElapsedTimer storm;
    storm.start();
    int resets = 0;
    bool stopped = false;
    bool resumed = false;
    while (!storm.hasExpired(1000)) {
        if (!stopped && storm.elapsed() >= 300)
            stopped = ::kill(relayId, SIGSTOP) == 0;
        if (stopped && !resumed && storm.elapsed() >= 550)
            resumed = ::kill(relayId, SIGCONT) == 0;
        resets += sendHalfALineAndReset(port) ? 1 : 0;
        chatter.received(); // read on, so that the relay never holds the room for it
    }
    if (!resumed)
        ::kill(relayId, SIGCONT);
    QVERIFY(stopped);
    QVERIFY(resets > 0);

    const QByteArray line("said right after the storm\n");
    chatter.send(line);
    const qsizetype before = chatter.receivedSoFar().size();
    const bool answered =
        QTest::qWaitFor([&chatter, &line] { return chatter.received().contains(line); }, 2000);
    QVERIFY2(answered,
             qPrintable(
                 QStringLiteral("%1 resets; %2 bytes came after the line was "
                                "sent, the stream %3; the relay's last lines: %4")
                     .arg(resets)
                     .arg(chatter.receivedSoFar().size() - before)
                     .arg(chatter.endedSoFar() ? u"ended" : u"open")
                     .arg(relay.lines().mid(relay.lines().size() - 5).join(QLatin1String(" | ")))));
}

void TestRelayService::outOfDescriptorsKeepsRelayingAndAcceptsLater()
{
    constexpr int limit = 40;
    RelayProcess relay({.descriptorLimit = limit});
    const quint16 port = relay.waitForPort();
    QVERIFY(port);

    // Each join is taken before the next is made, so that only running out of descriptors
    // stops the relay; a few more then wait in its accept queue.
    // Sockets only: the relay opens its descriptor folder for a moment to count them.
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(relay.processId()));
    const auto openDescriptors = [&relay] { return socketsOf(relay.processId()); };
    std::vector<std::unique_ptr<RawPeer>> peers;
    bool accepting = true;
    int waiting = 0;
    for (int i = 0; i < limit && waiting < 3; ++i) {
        const int before = openDescriptors();
        auto peer = std::make_unique<RawPeer>();
        QVERIFY(peer->connectTo(port, 1500));
        peers.push_back(std::move(peer));
        if (accepting)
            accepting = QTest::qWaitFor([&] { return openDescriptors() > before; }, 2000);
        if (!accepting)
            ++waiting;
    }
    QVERIFY(!accepting);
    QVERIFY(peers.size() > 6);
    // The accepted ones still chat.
    peers.front()->send("still here");
    QVERIFY(peers.at(1)->waitFor(10));

    // Told in the relay's log in its own words.
    static const QRegularExpression cannotAccept(QStringLiteral("^cannot accept a connection.*$"));
    const QRegularExpressionMatch told = relay.waitForLine(cannotAccept);
    QVERIFY2(told.hasMatch(), qPrintable(relay.lines().join(u'\n')));
    QCOMPARE(told.captured(),
             QStringLiteral("cannot accept a connection: too many open files (10024)"));

    // Idle while stalled: the relay does not spin on the waiting connection.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(relay.processId()));
    const auto cpuTicks = [&stat] {
        stat.open(QIODevice::ReadOnly);
        const QList<QByteArray> fields = stat.readAll().split(' ');
        stat.close();
        return fields.value(13).toLongLong() + fields.value(14).toLongLong();
    };
    // Measured over more than one of its accept retries (one a second): no spinning, and
    // one report, not one per attempt.
    const qlonglong before = cpuTicks();
    QTest::qWait(1500);
    QVERIFY2(cpuTicks() - before < 75, "the relay spins while out of descriptors");
    QCOMPARE(relay.lines().filter(QStringLiteral("cannot accept a connection")).size(), 1);
    // Retrying past the stall does not take the descriptors kept for the rest of the program.
    // Only numbers under the limit count: the relay may have inherited higher ones.
    int inUse = 0;
    for (const QString &name :
         descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        inUse += name.toInt() < limit ? 1 : 0;
    QVERIFY2(inUse <= limit - TServerWinSocket::ReservedDescriptors, QByteArray::number(inUse));

    // Freeing descriptors lets the waiting connections in.
    for (size_t i = 2; i < 12 && i + 1 < peers.size(); ++i)
        peers[i].reset();
    peers.back()->send("late one");
    QVERIFY(peers.at(1)->waitFor(QByteArray("still herelate one").size()));
    QCOMPARE(peers.at(1)->received(), QByteArray("still herelate one"));

    relay.process().terminate();
    QVERIFY(relay.process().waitForFinished(5000));
    QCOMPARE(relay.process().exitCode(), 0);
}

namespace {

SocketAddress loopbackHost(const char *address, quint16 port = 0)
{
    return SocketAddress::parse(QString::fromLatin1(address), port).value();
}

// The count of every "refused N connection(s) from ADDRESS (REASON)" line.
qint64 refusalsTold(const QStringList &lines, const QString &address, const QString &reason)
{
    const QRegularExpression told(
        QStringLiteral("^refused (\\d+) connections? from %1 \\(%2\\)$")
            .arg(QRegularExpression::escape(address), QRegularExpression::escape(reason)));
    qint64 total = 0;
    for (const QString &line : lines) {
        if (const QRegularExpressionMatch match = told.match(line); match.hasMatch())
            total += match.captured(1).toLongLong();
    }
    return total;
}

} // namespace

void TestRelayService::refusesAnAddressPastItsLimitAndTellsItOnceASecond()
{
    RelayProcess relay(
        {.arguments = {"--listen", "127.0.0.1", "--port", "0", "--max-per-address", "3"}});
    const quint16 port = relay.waitForPort();
    QVERIFY(port);
    const SocketAddress relayAddress = loopbackHost("127.0.0.1", port);
    std::vector<std::unique_ptr<RawPeer>> inside;
    for (int i = 0; i < 3; ++i) {
        inside.push_back(std::make_unique<RawPeer>());
        QVERIFY(inside.back()->connectTo(relayAddress));
        QVERIFY(relay.waitForLine(peerName(*inside.back()) +
                                  (i == 0 ? QStringLiteral(" joined, 1 connection")
                                          : QStringLiteral(" joined, %1 connections").arg(i + 1))));
    }

    // The fourth and later are closed at once, with a reset; the room never hears of them.
    QElapsedTimer timer;
    timer.start();
    constexpr int refused = 50;
    for (int i = 0; i < refused; ++i) {
        // The reset may come before the connect is seen to complete.
        RawPeer turnedAway;
        turnedAway.connectTo(relayAddress);
        QTRY_VERIFY(turnedAway.closedByFarEnd());
    }
    QVERIFY(relay.waitForLine(QStringLiteral("refused 1 connection from 127.0.0.1 (limit 3)")));
    // Told at most once a second, the rest counted: every refusal told, in few lines.
    QTRY_COMPARE_WITH_TIMEOUT(
        refusalsTold(relay.lines(), QStringLiteral("127.0.0.1"), QStringLiteral("limit 3")),
        qint64(refused), 5000);
    const qsizetype lines = relay.lines().filter(QStringLiteral("refused")).size();
    QVERIFY2(lines <= 2 + timer.elapsed() / 1000, qPrintable(relay.lines().join(u'\n')));

    // Another address is another count, and chats with those inside.
    RawPeer other;
    QVERIFY(other.connectTo(relayAddress, 5000, loopbackHost("127.0.0.2")));
    QVERIFY(relay.waitForLine(
        QStringLiteral("127.0.0.2 port %1 joined, 4 connections").arg(other.localPort())));
    other.send("from another address");
    QVERIFY(inside.front()->waitFor(20));
    QCOMPARE(inside.front()->received(), QByteArray("from another address"));

    // One that leaves makes room for one more.
    const QString leaving = peerName(*inside.back());
    inside.pop_back();
    QVERIFY(relay.waitForLine(leaving + QStringLiteral(" left, 3 connections")));
    RawPeer again;
    QVERIFY(again.connectTo(relayAddress));
    QVERIFY(relay.waitForLine(peerName(again) + QStringLiteral(" joined, 4 connections")));
    QCOMPARE(relay.lines().filter(QStringLiteral("joins not logged")), QStringList());
}

void TestRelayService::takesPeersOnlyFromTheNetworksAllowed_data()
{
    QTest::addColumn<QStringList>("allow");
    QTest::addColumn<QString>("welcome");    // joins
    QTest::addColumn<QString>("turnedAway"); // refused
    QTest::newRow("one network") << QStringList{"127.0.0.0/31"} << "127.0.0.1"
                                 << "127.0.0.2";
    QTest::newRow("one address") << QStringList{"127.0.0.2"} << "127.0.0.2"
                                 << "127.0.0.1";
    QTest::newRow("two networks") << QStringList{"10.0.0.0/8", "127.0.0.2/32"} << "127.0.0.2"
                                  << "127.0.0.3";
    QTest::newRow("IPv6 only") << QStringList{"::1/128"} << "::1"
                               << "127.0.0.1";
}

void TestRelayService::takesPeersOnlyFromTheNetworksAllowed()
{
    QFETCH(QStringList, allow);
    QFETCH(QString, welcome);
    QFETCH(QString, turnedAway);
    if ((welcome.contains(u':') || turnedAway.contains(u':')) && !hasIpv6Loopback())
        QSKIP("this machine has no ::1");
    QStringList arguments{"--listen", "::", "--port", "0", "--no-announce"};
    for (const QString &network : allow)
        arguments << QStringLiteral("--allow") << network;
    RelayProcess relay({.arguments = arguments});
    const quint16 port = relay.waitForPort();
    QVERIFY(port);
    const auto destinationFor = [port](const QString &source) {
        return source.contains(u':') ? SocketAddress::loopback(SocketAddress::Family::IPv6, port)
                                     : SocketAddress::loopback(SocketAddress::Family::IPv4, port);
    };

    RawPeer refused;
    refused.connectTo(destinationFor(turnedAway), 5000, SocketAddress::parse(turnedAway).value());
    QTRY_VERIFY(refused.closedByFarEnd());
    QVERIFY(relay.waitForLine(
        QStringLiteral("refused 1 connection from %1 (not allowed)").arg(turnedAway)));

    RawPeer joined;
    QVERIFY(joined.connectTo(destinationFor(welcome), 5000, SocketAddress::parse(welcome).value()));
    QVERIFY(relay.waitForLine(peerName(joined) + QStringLiteral(" joined, 1 connection")));
    joined.send("allowed");
    QVERIFY(joined.waitFor(7));
    QCOMPARE(joined.received(), QByteArray("allowed"));
}

void TestRelayService::limitsTheLinesPeersCauseAndCountsTheRest()
{
    RelayProcess relay;
    const quint16 port = relay.waitForPort();
    QVERIFY(port);
    // Each peer is relayed to before it resets: a join, a failure and a leave each.
    constexpr int peers = 200;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < peers; ++i) {
        RawPeer peer;
        QVERIFY(peer.connectTo(port));
        peer.send("x");
        QVERIFY(peer.waitFor(1));
        peer.reset();
    }
    const LineCounts expected{peers, peers, peers};
    QTRY_COMPARE_WITH_TIMEOUT(toldOf(relay.lines()), expected, 10000);
    LineCounts own;
    toldOf(relay.lines(), &own);
    const int secondsBegun = int(timer.elapsed() / 1000) + 1;
    QVERIFY2(own.joins <= 10 * secondsBegun && own.leaves <= 10 * secondsBegun &&
                 own.failures <= 10 * secondsBegun,
             qPrintable(relay.lines().join(u'\n')));
}

void TestRelayService::keepsRelayingWhileItsLogCannotBeWritten_data()
{
    QTest::addColumn<bool>("readerLeaves");
    QTest::newRow("full pipe nobody reads") << false;
    QTest::newRow("pipe whose reader left") << true;
}

void TestRelayService::keepsRelayingWhileItsLogCannotBeWritten()
{
    QFETCH(bool, readerLeaves);
    RelayProcess relay({.log = RelayStderr::OwnPipe});
    const quint16 port = relay.waitForPort();
    QVERIFY(port);
    if (readerLeaves) {
        relay.closeLog();
    } else {
        relay.stopReadingLog();
        QVERIFY(relay.fillLog());
    }
    RawPeer a, b;
    QVERIFY(a.connectTo(port));
    QVERIFY(b.connectTo(port));

    // Joins and leaves, every other one a reset, while a line from a reaches b after every
    // four: a relay that stopped would leave the line waiting. Four at a time stay below the
    // listen queue, and the line shows the relay took them.
    constexpr int joins = 5000;
    QByteArray expected;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < joins; ++i) {
        QVERIFY2(!timer.hasExpired(120000), qPrintable(QStringLiteral("%1 joins").arg(i)));
        QVERIFY2(joinAndLeave(port, i % 2), qPrintable(QStringLiteral("join %1").arg(i)));
        if (i % 4 == 3) {
            const QByteArray line = QByteArray::number(i) + '\n';
            a.send(line);
            expected += line;
            QVERIFY2(waitForBytes(b, expected.size()),
                     qPrintable(QStringLiteral("line %1").arg(i)));
            a.received();
        }
    }
    QCOMPARE(b.received(), expected);

    if (!readerLeaves) {
        // Read again, the log says once how many lines it could not write.
        static const QRegularExpression dropped(
            QStringLiteral("^(\\d+) lines? could not be written and (was|were) dropped$"));
        relay.readLogAgain();
        const QRegularExpressionMatch told = relay.waitForLine(dropped, 10000);
        QVERIFY2(told.hasMatch(), qPrintable(relay.lines().join(u'\n')));
        QVERIFY(told.captured(1).toInt() > 0);
        a.send("after");
        QVERIFY(b.waitFor(expected.size() + 5));
        QCOMPARE(relay.lines().filter(dropped).size(), 1);
    }
    // Still running to take the signal: a write to the gone reader did not kill it.
    ::kill(pid_t(relay.processId()), SIGTERM);
    QVERIFY(relay.process().waitForFinished(10000));
    QCOMPARE(relay.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.process().exitCode(), 0);
}

void TestRelayService::signalClosesEveryConnectionAndExitsZero_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGTERM") << int(SIGTERM) << QStringLiteral("SIGTERM");
    QTest::newRow("SIGINT") << int(SIGINT) << QStringLiteral("SIGINT");
    QTest::newRow("SIGHUP") << int(SIGHUP)
                            << QStringLiteral("SIGHUP: nothing to reload, stopping as on SIGTERM");
}

void TestRelayService::signalClosesEveryConnectionAndExitsZero()
{
    QFETCH(int, signal);
    QFETCH(QString, name);
    RelayProcess relay;
    const quint16 port = relay.waitForPort();
    QVERIFY(port);
    RawPeer a, b;
    QVERIFY(a.connectTo(port));
    QVERIFY(b.connectTo(port));
    QVERIFY(relay.waitForLine(peerName(b) + QStringLiteral(" joined, 2 connections")));

    ::kill(pid_t(relay.processId()), signal);
    QVERIFY(relay.waitForLine(
        name + QStringLiteral(": no longer accepting or reading; sending what is queued, for at "
                              "most 2 s")));
    QVERIFY(relay.waitForLine(QStringLiteral("closing 2 connections")));
    // Reading its last line may already have seen it end.
    QVERIFY(relay.process().state() == QProcess::NotRunning ||
            relay.process().waitForFinished(5000));
    QCOMPARE(relay.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.process().exitCode(), 0);
    QTRY_VERIFY(a.closedByFarEnd());
    QTRY_VERIFY(b.closedByFarEnd());
    RawPeer late;
    QVERIFY(!late.connectTo(port, 1000));
}

void TestRelayService::stopDeliversWhatWasQueuedToReadersStillReading_data()
{
    signalClosesEveryConnectionAndExitsZero_data();
}

void TestRelayService::stopDeliversWhatWasQueuedToReadersStillReading()
{
    QFETCH(int, signal);
    RelayProcess relay;
    const quint16 port = relay.waitForPort();
    QVERIFY(port);
    RawPeer sender, slow, stalled;
    // Large enough that after the signal the slow reader takes it all in a few reads, however
    // seldom a loaded machine lets this loop turn within the 2 s the stop delivers for.
    slow.setReceiveBuffer(64 * 1024);
    stalled.setReceiveBuffer(4096);
    QVERIFY(slow.connectTo(port));
    QVERIFY(sender.connectTo(port));
    QVERIFY(relay.waitForLine(peerName(sender) + QStringLiteral(" joined, 2 connections")));

    // Numbered pieces, each back at the sender before the next, so the relay has read it.
    QByteArray sent;
    int piece = 0;
    const auto sendPiece = [&] {
        const QByteArray bytes = QByteArray::number(piece++).rightJustified(8, '0').repeated(8192);
        sender.send(bytes);
        sent += bytes;
        return sender.waitFor(sent.size(), 10000);
    };
    // Until the relay holds some for the slow reader in its own queue, far below the bound that
    // cuts a peer off; the slow reader takes half a piece a turn.
    qsizetype queued = 0;
    while (queued < 128 * 1024 && sent.size() < 8 * 1024 * 1024) {
        slow.receiveSome(32 * 1024);
        QVERIFY(sendPiece());
        const std::optional<qsizetype> estimate = queuedInRelayFor(slow, port, sent.size());
        QVERIFY(estimate);
        queued = *estimate;
    }
    QVERIFY(queued >= 128 * 1024);

    // The stalled reader joins only now and never reads: a window shut for the liveness bound
    // (27 s, which the fill above can take on a loaded machine) makes the relay's system give
    // up on it, whatever the stop would do. On loopback a window kept below the segment size
    // is fed only by the system's probes, whose clock reading does not reset, so reading a
    // little all along would not keep it. Pieces until the relay queues some for it too, the
    // slow reader taking a whole piece a turn so its own queue stays as it is.
    QVERIFY(stalled.connectTo(port));
    QVERIFY(relay.waitForLine(peerName(stalled) + QStringLiteral(" joined, 3 connections")));
    const qsizetype sentBeforeStalled = sent.size();
    // What it holds unread may be counted twice: far less than a piece.
    qsizetype queuedForStalled = 0;
    while (queuedForStalled < 16 * 1024 && sent.size() < sentBeforeStalled + 8 * 1024 * 1024) {
        slow.receiveSome(64 * 1024);
        QVERIFY(sendPiece());
        const std::optional<qsizetype> estimate =
            queuedInRelayFor(stalled, port, sent.size() - sentBeforeStalled);
        QVERIFY(estimate);
        queuedForStalled = *estimate;
    }
    QVERIFY(queuedForStalled >= 16 * 1024);

    QElapsedTimer sinceSignal;
    sinceSignal.start();
    ::kill(pid_t(relay.processId()), signal);
    // The slow reader now takes everything; the stalled one nothing.
    while (!slow.closedByFarEnd() && !sinceSignal.hasExpired(10000))
        QTest::qWait(1);
    QCOMPARE(slow.receivedSoFar().size(), sent.size());
    QVERIFY(slow.receivedSoFar() == sent);
    QVERIFY(relay.process().state() == QProcess::NotRunning ||
            relay.process().waitForFinished(10000));
    // Two seconds at most for the delivery, with room for a loaded machine.
    QVERIFY2(sinceSignal.elapsed() < 5000, qPrintable(QString::number(sinceSignal.elapsed())));
    QCOMPARE(relay.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.process().exitCode(), 0);
    QTRY_VERIFY(sender.closedByFarEnd());
    // What the stalled reader did not take is told, not waited for.
    static const QRegularExpression notSent(
        QStringLiteral("^closing 3 connections, 1 of them with \\d+ bytes not sent$"));
    QVERIFY2(relay.waitForLine(notSent).hasMatch(), qPrintable(relay.lines().join(u'\n')));
}

void TestRelayService::stopRelaysWhatItsSystemTookInFromAHeldBackSender()
{
    RelayProcess relay;
    const quint16 port = relay.waitForPort();
    QVERIFY(port);
    RawPeer stalled, reader, sender;
    stalled.setReceiveBuffer(4096);
    QVERIFY(stalled.connectTo(port));
    QVERIFY(reader.connectTo(port));
    QVERIFY(sender.connectTo(port));
    QVERIFY(relay.waitForLine(peerName(sender) + QStringLiteral(" joined, 3 connections")));

    // 1 MiB, the last quarter of it just before the signal. Three quarters first: the relay
    // queues more for the reader that takes nothing than it lets wait, so it holds the room
    // back and leaves the rest of them in its system, unread.
    QByteArray stream;
    for (int piece = 0; stream.size() < 1024 * 1024; ++piece)
        stream += QByteArray::number(piece).rightJustified(8, '0');
    const qsizetype first = stream.size() * 3 / 4;
    qsizetype sent = 0;
    QElapsedTimer timer;
    timer.start();
    for (bool settled = false; !settled && !timer.hasExpired(20000);) {
        sent += sender.sendSome(stream.mid(sent, first - sent));
        reader.received();
        sender.received();
        // Held back, or with nothing left on its way to a relay that read it all.
        int unacknowledged = 0;
        ::ioctl(sender.descriptor(), SIOCOUTQ, &unacknowledged);
        const std::optional<TcpQueues> atRelay = tcpQueues(port, sender.localPort());
        settled = sent == first && atRelay && (atRelay->unread > 0 || unacknowledged == 0);
        pollfd writable{sender.descriptor(), POLLOUT, 0};
        ::poll(&writable, 1, 10);
    }
    QCOMPARE(sent, first);

    // Stopped, the relay reads nothing and the signal waits for it, while its system still
    // takes in the last quarter as far as it has room: the sender counts all it took as
    // delivered.
    const pid_t pid = pid_t(relay.processId());
    ::kill(pid, SIGSTOP);
    siginfo_t stopped{};
    QCOMPARE(::waitid(P_PID, id_t(pid), &stopped, WSTOPPED | WNOWAIT), 0);
    for (qsizetype taken = 1; taken > 0 && sent < stream.size();) {
        taken = sender.sendSome(stream.mid(sent));
        sent += taken;
    }
    ::kill(pid, SIGTERM);
    int unacknowledged = 0;
    QCOMPARE(::ioctl(sender.descriptor(), SIOCOUTQ, &unacknowledged), 0);
    const qsizetype acknowledged = sent - unacknowledged;
    const std::optional<TcpQueues> atSignal = tcpQueues(port, sender.localPort());
    QVERIFY(atSignal);
    QVERIFY2(atSignal->unread > 0, "nothing waited unread in the relay's system");
    ::kill(pid, SIGCONT);

    while (!reader.closedByFarEnd() && !timer.hasExpired(30000)) {
        sender.received();
        pollfd readable{reader.descriptor(), POLLIN, 0};
        ::poll(&readable, 1, 100);
    }
    QVERIFY(reader.endedSoFar());
    const QByteArray &got = reader.receivedSoFar();
    QVERIFY2(got.size() >= acknowledged,
             qPrintable(QStringLiteral("%1 of %2 acknowledged bytes relayed")
                            .arg(got.size())
                            .arg(acknowledged)));
    QVERIFY(got == stream.first(got.size()));
    QVERIFY(relay.process().state() == QProcess::NotRunning ||
            relay.process().waitForFinished(10000));
    QCOMPARE(relay.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.process().exitCode(), 0);
}

QTEST_MAIN(TestRelayService)
#include "tst_relayservice.moc"
