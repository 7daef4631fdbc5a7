#include "chatlogedit.h"
#include "clientsocket.h"
#include "errorbox.h"
#include "eventguard.h"
#include "fixture.h"
#include "game.h"
#include "relay.h"
#include "serversocket.h"
#include "socketports.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <csignal>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace {

// A game window whose components use a port of the test's own.
struct HostFixture
{
    explicit HostFixture(quint16 port = freePort())
    {
        game.VardisServer->Port = port;
        game.VardisClient->Port = port;
    }
    TGame game;

    void host()
    {
        game.ServerBtn->click();
        QTRY_VERIFY(game.VardisClient->Active());
        QTRY_COMPARE(connections(), 1);
    }
    int connections() { return game.VardisServer->Socket()->ActiveConnections(); }
    std::unique_ptr<RawPeer> join()
    {
        auto peer = std::make_unique<RawPeer>();
        const int before = connections();
        if (!peer->connectTo(game.VardisServer->Port))
            return nullptr;
        const bool taken = QTest::qWaitFor([&] { return connections() == before + 1; });
        return taken ? std::move(peer) : nullptr;
    }
};

// Error reports collected instead of shown.
struct ReportedErrors
{
    QStringList messages;
    ReportedErrors()
    {
        setErrorReporter([this](const QString &message) { messages.append(message); });
    }
    ~ReportedErrors() { setErrorReporter({}); }
};

// A bare relay, as vardis-relay runs it.
struct BareRelay
{
    TServerSocket server;
    BareRelay()
    {
        server.Port = 0;
        server.OnClientRead = [this](TCustomWinSocket *socket) {
            relayChunk(*server.Socket(), socket->ReceiveText());
        };
        server.Open();
    }
    quint16 port() { return server.Socket()->localPort(); }
    int connections() { return server.Socket()->ActiveConnections(); }
};

QByteArray numberedRecords(int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += QByteArray::number(i).rightJustified(8, '0') + QByteArray(56, 'r') + '\n';
    return bytes;
}

} // namespace

class TestRelayHost : public QObject
{
    Q_OBJECT

private slots:
    void chunkFromOnePeerReachesEveryConnectionOnce();
    void relayPassGoesNewestFirst();
    void chunkIsRelayedByteForByte();
    void serverJoinsItsOwnRelayAndSetsCaption();
    void serverAgainWhileHostingAndJoinedDoesNothing();
    void busyPortShowsBindErrorAndKeepsCaption();
    void loopbackJoinAfterItClosedIsAppendedLast();
    void serverAfterFailedClientJoinsThatAddress();
    void stalledPeerCostsTheOthersNothing();
    void slowReaderHoldsTheSenderBackAndLosesNothing();
    void resetPeerLeavesTheList();
    void lateJoinerGetsNoReplay();
    void destroyingTheWindowEndsEveryStream();
    void smallSendsLeaveWithoutFurtherTraffic();
    void relayProcessRelaysRefusesBusyPortAndEndsOnSigterm();
    void relayProcessOutOfDescriptorsKeepsRelayingAndAcceptsLater();
};

void TestRelayHost::chunkFromOnePeerReachesEveryConnectionOnce()
{
    HostFixture fixture;
    fixture.host();
    auto b = fixture.join();
    auto c = fixture.join();
    QVERIFY(b && c);
    b->send("hello");
    QVERIFY(b->waitFor(5));
    QVERIFY(c->waitFor(5));
    QTRY_COMPARE(fixture.game.ChatLog->lines().value(6), QStringLiteral("hello"));
    QTest::qWait(50);
    QCOMPARE(b->received(), QByteArray("hello"));
    QCOMPARE(c->received(), QByteArray("hello"));
    QCOMPARE(fixture.game.ChatLog->lines().size(), 8);
}

void TestRelayHost::relayPassGoesNewestFirst()
{
    // A connection whose send fails shows where the pass is: the error event of each
    // connection records its position as the pass reaches it.
    BareRelay relay;
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        QVERIFY(peers.back()->connectTo(relay.port()));
        QTRY_COMPARE(relay.connections(), i + 1);
    }
    QList<int> order;
    for (int i = 0; i < 3; ++i) {
        TCustomWinSocket *connection = relay.server.Socket()->Connections(i);
        QCOMPARE(peerPortOf(connection->descriptor()), localPortOf(peers[i]->descriptor()));
        connection->OnError = [&order, i](TCustomWinSocket *, ErrorEvent, int &code) {
            order.append(i);
            code = 0;
        };
        ::shutdown(connection->descriptor(), SHUT_WR);
    }
    relayChunk(*relay.server.Socket(), "x");
    QCOMPARE(order, (QList<int>{2, 1, 0}));
}

void TestRelayHost::chunkIsRelayedByteForByte()
{
    BareRelay relay;
    RawPeer sender, receiver;
    QVERIFY(sender.connectTo(relay.port()));
    QVERIFY(receiver.connectTo(relay.port()));
    QTRY_COMPARE(relay.connections(), 2);
    QByteArray everyByte;
    for (int i = 0; i < 256; ++i)
        everyByte.append(char(i));
    sender.send("ab");
    sender.send("cd");
    sender.send(everyByte);
    const QByteArray expected = "abcd" + everyByte;
    QVERIFY(receiver.waitFor(expected.size()));
    QCOMPARE(receiver.received(), expected);
    QVERIFY(sender.waitFor(expected.size()));
    QCOMPARE(sender.received(), expected);
}

void TestRelayHost::serverJoinsItsOwnRelayAndSetsCaption()
{
    HostFixture fixture;
    fixture.host();
    QCOMPARE(fixture.game.windowTitle(), QStringLiteral("Vardis - Server"));
    TCustomWinSocket *loopback = fixture.game.VardisServer->Socket()->Connections(0);
    QCOMPARE(peerPortOf(loopback->descriptor()),
             localPortOf(fixture.game.VardisClient->Socket()->descriptor()));
}

void TestRelayHost::serverAgainWhileHostingAndJoinedDoesNothing()
{
    HostFixture fixture;
    fixture.host();
    fixture.game.setWindowTitle(QStringLiteral("marker"));
    fixture.game.ServerBtn->click();
    QTest::qWait(50);
    QCOMPARE(fixture.connections(), 1);
    QCOMPARE(fixture.game.windowTitle(), QStringLiteral("marker"));
}

void TestRelayHost::busyPortShowsBindErrorAndKeepsCaption()
{
    const quint16 port = freePort();
    auto first = std::make_unique<HostFixture>(port);
    first->host();

    QApplication::setApplicationName(QStringLiteral("vardis"));
    setErrorReporter(showApplicationErrorBox);
    ModalAnswerer answerer;
    HostFixture second(port);
    second.game.ServerBtn->click();
    QCOMPARE(answerer.seen().size(), 1);
    const ModalAnswerer::Seen box = answerer.seen().first();
    QCOMPARE(box.title, QStringLiteral("vardis"));
    QVERIFY2(box.text.startsWith(QStringLiteral("Windows ソケットエラー： ")),
             qPrintable(box.text));
    QVERIFY2(box.text.endsWith(QStringLiteral(" (10048) [API 'bind'].")), qPrintable(box.text));
    QCOMPARE(second.game.windowTitle(), QStringLiteral("Vardis"));
    QVERIFY(!second.game.VardisServer->Active());
    QVERIFY(!second.game.VardisClient->isConnecting());

    first.reset();
    second.game.ServerBtn->click();
    QTRY_VERIFY(second.game.VardisClient->Active());
    QCOMPARE(second.game.windowTitle(), QStringLiteral("Vardis - Server"));
    QCOMPARE(answerer.seen().size(), 1);
    setErrorReporter({});
}

void TestRelayHost::loopbackJoinAfterItClosedIsAppendedLast()
{
    HostFixture fixture;
    fixture.host();
    auto b = fixture.join();
    fixture.game.VardisClient->Socket()->Close();
    QTRY_COMPARE(fixture.connections(), 1);

    fixture.game.ServerBtn->click();
    QTRY_VERIFY(fixture.game.VardisClient->Active());
    QTRY_COMPARE(fixture.connections(), 2);
    TCustomWinSocket *last = fixture.game.VardisServer->Socket()->Connections(1);
    QCOMPARE(peerPortOf(last->descriptor()),
             localPortOf(fixture.game.VardisClient->Socket()->descriptor()));
    b->send("again");
    QTRY_COMPARE(fixture.game.ChatLog->lines().value(6), QStringLiteral("again"));
}

void TestRelayHost::serverAfterFailedClientJoinsThatAddress()
{
    RawListener elsewhere;
    HostFixture fixture;
    fixture.game.VardisClient->Host = QStringLiteral("localhost");
    fixture.game.VardisClient->Port = elsewhere.port();
    fixture.game.ServerBtn->click();
    QVERIFY(fixture.game.VardisServer->Active());
    auto joined = elsewhere.accept();
    QVERIFY(joined);
    QTRY_VERIFY(fixture.game.VardisClient->Active());
    QCOMPARE(fixture.connections(), 0);
}

void TestRelayHost::stalledPeerCostsTheOthersNothing()
{
    ReportedErrors errors;
    BareRelay relay;
    RawPeer stalled, sender, reader;
    stalled.setReceiveBuffer(4096);
    QVERIFY(stalled.connectTo(relay.port()));
    QVERIFY(sender.connectTo(relay.port()));
    QVERIFY(reader.connectTo(relay.port()));
    QTRY_COMPARE(relay.connections(), 3);

    const QByteArray records = numberedRecords(160 * 1024); // 10 MiB
    for (qsizetype at = 0; at < records.size(); at += 64 * 1024) {
        sender.send(records.mid(at, 64 * 1024));
        reader.received();
        sender.received();
        QTest::qWait(0);
    }
    QVERIFY(reader.waitFor(records.size(), 20000));
    QVERIFY(sender.waitFor(records.size(), 20000));
    QCOMPARE(reader.received(), records);
    QCOMPARE(sender.received(), records);
    QTRY_COMPARE(relay.connections(), 2);
    QCOMPARE(errors.messages.size(), 1);
    QVERIFY2(errors.messages.first().endsWith(QStringLiteral("(10055) [API 'send']")),
             qPrintable(errors.messages.first()));
}

void TestRelayHost::slowReaderHoldsTheSenderBackAndLosesNothing()
{
    ReportedErrors errors;
    BareRelay relay;
    RawPeer slow, sender, fast;
    slow.setReceiveBuffer(16 * 1024);
    QVERIFY(slow.connectTo(relay.port()));
    QVERIFY(sender.connectTo(relay.port()));
    QVERIFY(fast.connectTo(relay.port()));
    QTRY_COMPARE(relay.connections(), 3);

    const QByteArray records = numberedRecords(128 * 1024); // 8 MiB
    bool heldBack = false;
    QElapsedTimer timer;
    timer.start();
    qsizetype sent = 0;
    const auto done = [&] {
        slow.receiveSome(64 * 1024); // about 3 MB/s
        const bool slowDone = slow.receivedSoFar().size() >= records.size();
        const bool fastDone = fast.received().size() >= records.size();
        return slowDone && fastDone;
    };
    while (!done() && timer.elapsed() < 30000) {
        if (sent < records.size())
            sent += sender.sendSome(records.mid(sent, 256 * 1024));
        heldBack = heldBack || relay.server.Socket()->isHoldingBack();
        sender.received();
        QTest::qWait(20);
    }
    QVERIFY(heldBack);
    QCOMPARE(slow.receivedSoFar(), records);
    QCOMPARE(fast.received(), records);
    QCOMPARE(errors.messages, QStringList());
    QCOMPARE(relay.connections(), 3);
}

void TestRelayHost::resetPeerLeavesTheList()
{
    ReportedErrors errors;
    HostFixture fixture;
    fixture.host();
    auto b = fixture.join();
    auto resetting = fixture.join();
    resetting->reset();
    QTRY_COMPARE(fixture.connections(), 2);
    QCOMPARE(errors.messages, QStringList{QStringLiteral("非同期ソケットエラー 10054")});

    b->send("after");
    QVERIFY(b->waitFor(5));
    QTRY_COMPARE(fixture.game.ChatLog->lines().value(6), QStringLiteral("after"));
}

void TestRelayHost::lateJoinerGetsNoReplay()
{
    BareRelay relay;
    RawPeer early, late;
    QVERIFY(early.connectTo(relay.port()));
    QTRY_COMPARE(relay.connections(), 1);
    early.send("before");
    QVERIFY(early.waitFor(6));
    QVERIFY(late.connectTo(relay.port()));
    QTRY_COMPARE(relay.connections(), 2);
    early.send("after");
    QVERIFY(late.waitFor(5));
    QTest::qWait(20);
    QCOMPARE(late.received(), QByteArray("after"));
}

void TestRelayHost::destroyingTheWindowEndsEveryStream()
{
    auto fixture = std::make_unique<HostFixture>();
    fixture->host();
    auto b = fixture->join();
    auto c = fixture->join();
    fixture.reset();
    QTRY_VERIFY(b->closedByFarEnd());
    QTRY_VERIFY(c->closedByFarEnd());
}

void TestRelayHost::smallSendsLeaveWithoutFurtherTraffic()
{
    // Small sends wait for the end of the loop's pass; they must still leave when nothing
    // else happens, and when the connection closes before that pass ends.
    auto relay = std::make_unique<BareRelay>();
    RawPeer b;
    QVERIFY(b.connectTo(relay->port()));
    QTRY_COMPARE(relay->connections(), 1);
    TCustomWinSocket *connection = relay->server.Socket()->Connections(0);
    QCOMPARE(connection->SendText("one"), 3);
    QVERIFY(b.waitFor(3));
    QCOMPARE(connection->SendText("two"), 3);
    QCOMPARE(connection->SendText("three"), 5);
    relay.reset();
    QTRY_VERIFY(b.closedByFarEnd());
    QCOMPARE(b.receivedSoFar(), QByteArray("onetwothree"));
}

namespace {

QString relayProgram()
{
    return qEnvironmentVariable("VARDIS_RELAY");
}

bool waitForListening(QProcess &process)
{
    if (!process.waitForStarted(5000))
        return false;
    for (int i = 0; i < 100 && !process.canReadLine(); ++i)
        QTest::qWait(20);
    return process.readLine().startsWith("vardis-relay: listening on port");
}

} // namespace

void TestRelayHost::relayProcessRelaysRefusesBusyPortAndEndsOnSigterm()
{
    if (relayProgram().isEmpty())
        QSKIP("VARDIS_RELAY names no relay program");
    const quint16 port = freePort();
    QProcess relay;
    relay.start(relayProgram(), {"--port", QString::number(port)});
    QVERIFY(waitForListening(relay));

    RawPeer a, b;
    QVERIFY(a.connectTo(port));
    QVERIFY(b.connectTo(port));
    QTest::qWait(50);
    a.send("from a");
    QVERIFY(b.waitFor(6));
    QCOMPARE(b.received(), QByteArray("from a"));

    QProcess busy;
    busy.start(relayProgram(), {"--port", QString::number(port)});
    QVERIFY(busy.waitForFinished(5000));
    QVERIFY(busy.exitCode() != 0);
    QVERIFY2(busy.readAllStandardError().contains("(10048) [API 'bind']"), "no bind message");

    ::kill(pid_t(relay.processId()), SIGTERM);
    QVERIFY(relay.waitForFinished(5000));
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.exitCode(), 0);
    QTRY_VERIFY(a.closedByFarEnd());
    QTRY_VERIFY(b.closedByFarEnd());
}

void TestRelayHost::relayProcessOutOfDescriptorsKeepsRelayingAndAcceptsLater()
{
    if (relayProgram().isEmpty())
        QSKIP("VARDIS_RELAY names no relay program");
    const quint16 port = freePort();
    QProcess relay;
    relay.setChildProcessModifier([] {
        const rlimit few{40, 40};
        ::setrlimit(RLIMIT_NOFILE, &few);
    });
    relay.start(relayProgram(), {"--port", QString::number(port)});
    QVERIFY(waitForListening(relay));

    // Connect until the relay's queue is full too: the last ones wait, not yet accepted.
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 40; ++i) {
        // Paced, so that only running out of descriptors fills the small accept queue.
        QTest::qWait(20);
        auto peer = std::make_unique<RawPeer>();
        if (!peer->connectTo(port, 1500))
            break;
        peers.push_back(std::move(peer));
    }
    QVERIFY(peers.size() > 3 && peers.size() < 40);
    QTest::qWait(500);
    // The accepted ones still chat.
    peers.front()->send("still here");
    QVERIFY(peers.at(1)->waitFor(10));

    const QByteArray errors = relay.readAllStandardError();
    QCOMPARE(errors.count("[API 'accept']"), 1);

    // Idle while stalled: the relay does not spin on the waiting connection.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(relay.processId()));
    const auto cpuTicks = [&stat] {
        stat.open(QIODevice::ReadOnly);
        const QList<QByteArray> fields = stat.readAll().split(' ');
        stat.close();
        return fields.value(13).toLongLong() + fields.value(14).toLongLong();
    };
    const qlonglong before = cpuTicks();
    QTest::qWait(1000);
    QVERIFY2(cpuTicks() - before < 50, "the relay spins while out of descriptors");
    // Retrying past the stall does not take the descriptors kept for the rest of the program.
    // Only numbers under the limit count: the relay may have inherited higher ones.
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(relay.processId()));
    int inUse = 0;
    for (const QString &name :
         descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        inUse += name.toInt() < 40 ? 1 : 0;
    QVERIFY2(inUse <= 40 - TServerWinSocket::ReservedDescriptors, QByteArray::number(inUse));

    // Freeing descriptors lets the waiting connections in.
    for (size_t i = 2; i < 12 && i + 1 < peers.size(); ++i)
        peers[i].reset();
    peers.back()->send("late one");
    QVERIFY(peers.at(1)->waitFor(QByteArray("still herelate one").size()));
    QCOMPARE(peers.at(1)->received(), QByteArray("still herelate one"));

    relay.terminate();
    QVERIFY(relay.waitForFinished(5000));
    QCOMPARE(relay.exitCode(), 0);
}

QTEST_MAIN(TestRelayHost)
#include "tst_relayhost.moc"
