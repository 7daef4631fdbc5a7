#include "fixture.h"
#include "socketports.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
    void busyPortGivesTheWindowsTextAndExitCodeOne();
    void logsJoinsLeavesAndFailuresButNoChatText();
    void cutsOffAPeerThatStoppedReadingAndSaysSo();
    void burstOfJoinsIsAcceptedAndRelayedTo();
    void signalClosesEveryConnectionAndExitsZero_data();
    void signalClosesEveryConnectionAndExitsZero();
};

namespace {

// A running relay and the lines it wrote to stderr.
class Relay
{
public:
    explicit Relay(const QStringList &arguments = {})
    {
        m_process.start(relayProgram(),
                        QStringList{"--listen", "127.0.0.1", "--port", "0"} + arguments);
    }
    ~Relay()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // The port from the start line, 0 when the relay did not start listening.
    quint16 waitForPort()
    {
        static const QRegularExpression start(
            QStringLiteral("^listening on 127.0.0.1 port (\\d+)$"));
        const QRegularExpressionMatch match = waitForLine(start);
        return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
    }

    QRegularExpressionMatch waitForLine(const QRegularExpression &pattern, int timeoutMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            readLines();
            for (qsizetype i = m_checked; i < m_lines.size(); ++i) {
                const QRegularExpressionMatch match = pattern.match(m_lines.at(i));
                if (match.hasMatch()) {
                    m_checked = i + 1;
                    return match;
                }
            }
            if (timer.hasExpired(timeoutMs) || m_process.state() == QProcess::NotRunning)
                return {};
            m_process.waitForReadyRead(50);
        }
    }

    bool waitForLine(const QString &line, int timeoutMs = 5000)
    {
        return waitForLine(QRegularExpression(QRegularExpression::anchoredPattern(
                               QRegularExpression::escape(line))),
                           timeoutMs)
            .hasMatch();
    }

    const QStringList &lines()
    {
        readLines();
        return m_lines;
    }

    QProcess &process() { return m_process; }

private:
    void readLines()
    {
        m_buffer += m_process.readAllStandardError();
        qsizetype end;
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            QString line = QString::fromLocal8Bit(m_buffer.left(end));
            m_buffer.remove(0, end + 1);
            // Every line names the program, as the journal shows it.
            if (line.startsWith(QLatin1String("vardis-relay: ")))
                line.remove(0, 14);
            else
                line.prepend(QLatin1String("(unprefixed) "));
            m_lines.append(line);
        }
    }

    QProcess m_process;
    QByteArray m_buffer;
    QStringList m_lines;
    qsizetype m_checked = 0;
};

QString peerName(const RawPeer &peer)
{
    return QStringLiteral("127.0.0.1 port %1").arg(localPortOf(peer.descriptor()));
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
    QTest::addColumn<QString>("error");

    const QString version = QStringLiteral("vardis-relay " VARDIS_VERSION "\n");
    QTest::newRow("version") << QStringList{"--version"} << 0 << version << QString();
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << QString()
                                    << QStringLiteral("vardis-relay: Unknown option 'bogus'.\n");
    QTest::newRow("port without value")
        << QStringList{"--port"} << 2 << QString()
        << QStringLiteral("vardis-relay: Missing value after '--port'.\n");
    QTest::newRow("port too large") << QStringList{"--port", "65536"} << 2 << QString()
                                    << QStringLiteral("vardis-relay: bad port '65536'\n");
    QTest::newRow("port not a number") << QStringList{"--port", "-1"} << 2 << QString()
                                       << QStringLiteral("vardis-relay: bad port '-1'\n");
    QTest::newRow("host name for address")
        << QStringList{"--listen", "localhost"} << 2 << QString()
        << QStringLiteral("vardis-relay: bad address 'localhost'\n");
    QTest::newRow("positional") << QStringList{"10000"} << 2 << QString()
                                << QStringLiteral("vardis-relay: unexpected argument '10000'\n");
}

void TestRelayService::argumentsAnswerWithOneLineAndTheirExitCode()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, error);

    QProcess relay;
    relay.start(relayProgram(), arguments);
    QVERIFY(relay.waitForFinished(5000));
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.exitCode(), exitCode);
    QCOMPARE(QString::fromLocal8Bit(relay.readAllStandardOutput()), out);
    QCOMPARE(QString::fromLocal8Bit(relay.readAllStandardError()), error);
}

void TestRelayService::busyPortGivesTheWindowsTextAndExitCodeOne()
{
    Relay first;
    const quint16 port = first.waitForPort();
    QVERIFY(port);

    QProcess second;
    second.start(relayProgram(), {"--listen", "127.0.0.1", "--port", QString::number(port)});
    QVERIFY(second.waitForFinished(5000));
    QCOMPARE(second.exitCode(), 1);
    const QString error = QString::fromLocal8Bit(second.readAllStandardError());
    static const QRegularExpression busy(QStringLiteral(
        "^vardis-relay: Windows ソケットエラー： .+ \\(10048\\) \\[API 'bind'\\]\\.\n$"));
    QVERIFY2(busy.match(error).hasMatch(), qPrintable(error));
}

void TestRelayService::logsJoinsLeavesAndFailuresButNoChatText()
{
    Relay relay;
    const quint16 port = relay.waitForPort();
    QVERIFY(port);

    RawPeer a;
    auto b = std::make_unique<RawPeer>();
    auto c = std::make_unique<RawPeer>();
    QVERIFY(a.connectTo(port));
    QVERIFY(relay.waitForLine(peerName(a) + QStringLiteral(" joined, 1 connection")));
    QVERIFY(b->connectTo(port));
    QVERIFY(relay.waitForLine(peerName(*b) + QStringLiteral(" joined, 2 connections")));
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
    Relay relay;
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

    Relay relay;
    const quint16 port = relay.waitForPort();
    QVERIFY(port);
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(relay.process().processId()));
    const auto relaySockets = [&descriptors] {
        int sockets = 0;
        for (const QString &name : descriptors.entryList(QDir::NoDotAndDotDot | QDir::System)) {
            char target[64] = {};
            const QByteArray path = descriptors.filePath(name).toLocal8Bit();
            if (::readlink(path.constData(), target, sizeof(target) - 1) > 0 &&
                std::strncmp(target, "socket:", 7) == 0)
                ++sockets;
        }
        return sockets;
    };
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

void TestRelayService::signalClosesEveryConnectionAndExitsZero_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGTERM") << int(SIGTERM) << QStringLiteral("SIGTERM");
    QTest::newRow("SIGINT") << int(SIGINT) << QStringLiteral("SIGINT");
}

void TestRelayService::signalClosesEveryConnectionAndExitsZero()
{
    QFETCH(int, signal);
    QFETCH(QString, name);
    Relay relay;
    const quint16 port = relay.waitForPort();
    QVERIFY(port);
    RawPeer a, b;
    QVERIFY(a.connectTo(port));
    QVERIFY(b.connectTo(port));
    QVERIFY(relay.waitForLine(peerName(b) + QStringLiteral(" joined, 2 connections")));

    ::kill(pid_t(relay.process().processId()), signal);
    QVERIFY(relay.waitForLine(name + QStringLiteral(": closing 2 connections, then the listener")));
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

QTEST_MAIN(TestRelayService)
#include "tst_relayservice.moc"
