#include "chatinputedit.h"
#include "chatlogedit.h"
#include "clientsocket.h"
#include "errorbox.h"
#include "fixture.h"
#include "game.h"
#include "relay.h"
#include "serversocket.h"
#include "widgetfixture.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>

namespace {

// A game window whose components use a port of the test's own.
struct HostFixture
{
    // On a port of its own unless told which.
    explicit HostFixture(quint16 port = 0)
    {
        game.VardisServer->Port = port ? port : reserved.port();
        game.VardisClient->Port = game.VardisServer->Port;
    }
    ReservedPort reserved;
    TGame game;

    void host()
    {
        game.ServerBtn->click();
        QTRY_VERIFY(game.VardisClient->Active());
        QTRY_COMPARE(connections(), 1);
    }
    int connections() { return game.VardisServer->Socket()->ActiveConnections(); }
    std::unique_ptr<RawPeer> join() { return joinRelay(*game.VardisServer); }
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
    void pausedConnectionIsNotWokenByItsPeersReset();
    void lineThatComesDuringALongRunOfSendsJoinsIt();
    void chunkIsRelayedByteForByte();
    void serverJoinsItsOwnRelayAndSetsCaption();
    void serverAgainWhileHostingAndJoinedDoesNothing();
    void busyPortShowsBindErrorAndKeepsCaption();
    void loopbackJoinAfterItClosedIsAppendedLast();
    void serverAfterFailedClientJoinsThatAddress();
    void stalledPeerCostsTheOthersNothing();
    void slowReaderThatKeepsReadingLosesNothingAndIsNotCut();
    void readerTooFarBehindIsCutWhileTheOthersLoseNothing();
    void cutConnectionsLeaveNothingInTheSystem();
    void resetPeerLeavesTheList_data();
    void resetPeerLeavesTheList();
    void burstOfResetsShowsOneBoxAndACount();
    void serverWhileJoinedElsewhereRelaysForOthersAndKeepsShowingThatHost();
    void clientAfterTheLoopbackJoinEndedKeepsRelaying();
    void joinedWindowClosingCleanlyShowsNothingOnTheHost();
    void lateJoinerGetsNoReplay();
    void destroyingTheWindowEndsEveryStream();
    void smallSendsLeaveWithoutFurtherTraffic();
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
    QTRY_COMPARE(shownLines(*fixture.game.ChatLog).value(6), QStringLiteral("hello"));
    // A second copy would come before the next chunk on every stream.
    b->send("end");
    QVERIFY(b->waitFor(8));
    QVERIFY(c->waitFor(8));
    QTRY_COMPARE(shownLines(*fixture.game.ChatLog).value(7), QStringLiteral("end"));
    QCOMPARE(b->received(), QByteArray("helloend"));
    QCOMPARE(c->received(), QByteArray("helloend"));
    QCOMPARE(shownLines(*fixture.game.ChatLog).size(), 9);
}

void TestRelayHost::relayPassGoesNewestFirst()
{
    // A connection whose send fails shows where the pass is: the sends leave in the pass's
    // order, and the error event of each connection records its position. Each peer resets
    // before the pass, so the send to it is refused.
    BareRelay relay;
    const std::vector<std::unique_ptr<RawPeer>> peers = joinRelay(relay.server, 3);
    QVERIFY(!peers.empty());
    QList<int> order;
    for (int i = 0; i < 3; ++i) {
        TCustomWinSocket *connection = relay.server.Socket()->Connections(i);
        QCOMPARE(connection->RemotePort(), peers[i]->localPort());
        connection->OnError = [&order, i](TCustomWinSocket *, ErrorEvent, int &code) {
            order.append(i);
            code = 0;
        };
        peers[i]->reset();
    }
    relayChunk(*relay.server.Socket(), "x");
    QTRY_COMPARE(order, (QList<int>{2, 1, 0}));
}

void TestRelayHost::pausedConnectionIsNotWokenByItsPeersReset()
{
    // A connection that reads nothing while paused wants no readiness: its far end's reset
    // must not keep the loop turning, and is told once reading resumes.
    BareRelay relay;
    RawPeer peer;
    QVERIFY(peer.connectTo(relay.port()));
    QTRY_COMPARE(relay.connections(), 1);
    relay.server.Socket()->Connections(0)->setReadingPaused(true);
    peer.reset();
    int turns = 0;
    const auto counter = connect(QAbstractEventDispatcher::instance(),
                                 &QAbstractEventDispatcher::aboutToBlock, [&turns] { ++turns; });
    QEventLoop idle;
    QTimer::singleShot(300, &idle, &QEventLoop::quit);
    idle.exec();
    disconnect(counter);
    QVERIFY2(turns < 50, qPrintable(QStringLiteral("%1 turns of an idle loop").arg(turns)));
    relay.server.Socket()->Connections(0)->setReadingPaused(false);
    QTRY_COMPARE(relay.connections(), 0);
    QCOMPARE(relay.reported, QStringList{QStringLiteral("非同期ソケットエラー 10054")});
}

void TestRelayHost::lineThatComesDuringALongRunOfSendsJoinsIt()
{
    // A long run of sends leaves a batch per turn of the loop, and each turn reads what came
    // meanwhile: the connections the run has not reached yet take the new line with the old
    // one, the others in a run of their own.
    BareRelay relay;
    const std::vector<std::unique_ptr<RawPeer>> peers = joinRelay(relay.server, 40);
    QVERIFY(!peers.empty());
    TServerWinSocket &server = *relay.server.Socket();
    relayChunk(server, "a");
    peers[0]->send("b");
    QVERIFY(waitUntilUnread(relay.port(), peers[0]->localPort()));

    // The loop ends its turn, as it does before it waits.
    emit QAbstractEventDispatcher::instance()->aboutToBlock();
    // The pass goes newest first, so the oldest connection, the sender's, is the run's last.
    QCOMPARE(server.Connections(39)->pendingBytes(), 0);
    QCOMPARE(server.Connections(0)->pendingBytes(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(server.Connections(0)->pendingBytes(), 2);
    QCOMPARE(server.Connections(39)->pendingBytes(), 1);
    for (const auto &peer : peers)
        QVERIFY(peer->waitFor(2));
    for (const auto &peer : peers)
        QCOMPARE(peer->received(), QByteArray("ab"));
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
    // The one connection is the window's own: a line it sends comes back through the relay.
    fixture.game.ChatInput->setText(QStringLiteral("marker"));
    QTest::keyClick(fixture.game.ChatInput, Qt::Key_Return);
    QTRY_COMPARE(shownLines(*fixture.game.ChatLog).value(6), QStringLiteral("marker"));
}

void TestRelayHost::serverAgainWhileHostingAndJoinedDoesNothing()
{
    HostFixture fixture;
    fixture.host();
    TServerWinSocket *relay = fixture.game.VardisServer->Socket();
    const quint16 loopbackPort = relay->Connections(0)->RemotePort();
    fixture.game.setWindowTitle(QStringLiteral("marker"));
    fixture.game.ServerBtn->click();
    QCOMPARE(fixture.game.windowTitle(), QStringLiteral("marker"));
    // Still joined: a join made again would be under way, not established.
    QVERIFY(fixture.game.VardisClient->Active());
    // A join that came of the press would be accepted before one made after it.
    auto later = fixture.join();
    QVERIFY(later);
    QCOMPARE(fixture.connections(), 2);
    QCOMPARE(relay->Connections(0)->RemotePort(), loopbackPort);
    QCOMPARE(relay->Connections(1)->RemotePort(), later->localPort());
}

void TestRelayHost::busyPortShowsBindErrorAndKeepsCaption()
{
    const ReservedPort reserved;
    const quint16 port = reserved.port();
    auto first = std::make_unique<HostFixture>(port);
    first->host();

    QApplication::setApplicationName(QStringLiteral("vardis"));
    const ErrorReporterScope boxes(showApplicationErrorBox);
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
    QVERIFY(!second.game.VardisClient->Socket()->isOpen());

    first.reset();
    second.game.ServerBtn->click();
    QTRY_VERIFY(second.game.VardisClient->Active());
    QCOMPARE(second.game.windowTitle(), QStringLiteral("Vardis - Server"));
    QCOMPARE(answerer.seen().size(), 1);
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
    // b stays first: the window's own join is the other one.
    QCOMPARE(fixture.game.VardisServer->Socket()->Connections(0)->RemotePort(), b->localPort());
    b->send("again");
    QTRY_COMPARE(shownLines(*fixture.game.ChatLog).value(6), QStringLiteral("again"));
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
    // Cut once it has acknowledged nothing for FlowControl::StalledMs.
    QTRY_COMPARE_WITH_TIMEOUT(relay.connections(), 2, 20000);
    QCOMPARE(relay.reported.size(), 1);
    QVERIFY2(relay.reported.first().endsWith(QStringLiteral("(10055) [API 'send']")),
             qPrintable(relay.reported.first()));
}

void TestRelayHost::slowReaderThatKeepsReadingLosesNothingAndIsNotCut()
{
    BareRelay relay;
    RawPeer slow, sender, fast;
    slow.setReceiveBuffer(192 * 1024);
    QVERIFY(slow.connectTo(relay.port()));
    QVERIFY(sender.connectTo(relay.port()));
    QVERIFY(fast.connectTo(relay.port()));
    QTRY_COMPARE(relay.connections(), 3);

    // Each turn the sender offers ten times what the slow reader takes, and the slow reader
    // takes about what the relay may queue for it before it holds the room back (a chunk past
    // 256 KiB): the room is held for a moment at most and the rest waits in the slow reader's
    // queue, and a reader that keeps taking bytes is never cut, however few turns a second the
    // loop gets.
    const QByteArray records = numberedRecords(128 * 1024); // 8 MiB
    QElapsedTimer timer;
    timer.start();
    qsizetype sent = 0;
    const auto done = [&] {
        slow.receiveSome(384 * 1024);
        const bool slowDone = slow.receivedSoFar().size() >= records.size();
        const bool fastDone = fast.received().size() >= records.size();
        return slowDone && fastDone;
    };
    while (!done() && timer.elapsed() < 60000) {
        if (sent < records.size())
            sent += sender.sendSome(records.mid(sent, 4 * 1024 * 1024));
        sender.received();
        QTest::qWait(20);
    }
    QCOMPARE(slow.receivedSoFar(), records);
    QCOMPARE(fast.received(), records);
    QCOMPARE(relay.reported, QStringList());
    QCOMPARE(relay.connections(), 3);
}

void TestRelayHost::readerTooFarBehindIsCutWhileTheOthersLoseNothing()
{
    BareRelay relay;
    RawPeer slow, sender;
    std::vector<std::unique_ptr<RawPeer>> fast;
    slow.setReceiveBuffer(4096);
    QVERIFY(slow.connectTo(relay.port()));
    QVERIFY(sender.connectTo(relay.port()));
    for (int i = 0; i < 3; ++i) {
        fast.push_back(std::make_unique<RawPeer>());
        QVERIFY(fast.back()->connectTo(relay.port()));
    }
    QTRY_COMPARE(relay.connections(), 5);

    // More than one queue may hold, sent as fast as the fast readers take it, while the slow
    // reader takes 10 KB/s in ticks of 10 ms: let go after one short hold, it falls behind
    // until its queue's bound, or its silence, cuts it.
    const QByteArray records =
        numberedRecords(int(FlowControl::MaxQueueBytes * 5 / 4 / 64)); // 20 MiB
    qsizetype sent = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (sent < records.size())
            sent += sender.sendSome(records.mid(sent, 256 * 1024));
        sender.received();
        if (!slow.endedSoFar())
            slow.receiveSome(100);
        for (const auto &reader : fast)
            reader->received();
    });
    tick.start(10);
    const auto allArrived = [&] {
        return std::all_of(fast.begin(), fast.end(), [&](const std::unique_ptr<RawPeer> &reader) {
            return reader->received().size() >= records.size();
        });
    };
    QVERIFY(QTest::qWaitFor(allArrived, 120000));
    QTRY_VERIFY_WITH_TIMEOUT(slow.endedSoFar(), 20000);
    tick.stop();

    for (const auto &reader : fast)
        QCOMPARE(reader->received(), records);
    QCOMPARE(sender.received(), records);
    QVERIFY(slow.resetSoFar());
    QVERIFY(records.startsWith(slow.receivedSoFar()));
    QCOMPARE(relay.connections(), 4);
    QCOMPARE(relay.reported.size(), 1);
    QVERIFY2(relay.reported.first().endsWith(QStringLiteral("(10055) [API 'send']")),
             qPrintable(relay.reported.first()));
}

void TestRelayHost::cutConnectionsLeaveNothingInTheSystem()
{
    BareRelay relay;
    RawPeer sender;
    QVERIFY(sender.connectTo(relay.port()));
    std::vector<std::unique_ptr<RawPeer>> stalled;
    for (int i = 0; i < 200; ++i) {
        stalled.push_back(std::make_unique<RawPeer>());
        stalled.back()->setReceiveBuffer(4096);
        QVERIFY(stalled.back()->connectTo(relay.port()));
    }
    QTRY_COMPARE(relay.connections(), 201);

    const QByteArray piece(64 * 1024, 'x');
    QElapsedTimer timer;
    timer.start();
    while (relay.connections() > 1 && !timer.hasExpired(30000)) {
        sender.sendSome(piece);
        sender.received();
        QTest::qWait(5);
    }
    QCOMPARE(relay.connections(), 1);

    // The relay's ends are gone at once, not kept by the system with their unsent bytes for
    // as long as the stalled peers keep theirs open.
    QTRY_COMPARE_WITH_TIMEOUT(connectionsAt(relay.port()), 1, 5000); // the sender's
    for (const auto &peer : stalled)
        QVERIFY(peer->closedByFarEnd() && peer->resetSoFar());
}

void TestRelayHost::resetPeerLeavesTheList_data()
{
    QTest::addColumn<QByteArray>("lastWords");
    QTest::addColumn<QString>("box");
    QTest::newRow("reset while quiet") << QByteArray() << "非同期ソケットエラー 10054";
    // Its text is relayed, to itself as well, and that send is what fails.
    QTest::newRow("reset right after sending")
        << QByteArray("last words")
        << "Windows ソケットエラー： Connection reset by peer (10054) [API 'send']";
}

void TestRelayHost::resetPeerLeavesTheList()
{
    QFETCH(QByteArray, lastWords);
    QFETCH(QString, box);
    ReportedErrors errors;
    HostFixture fixture;
    fixture.host();
    auto b = fixture.join();
    auto resetting = fixture.join();
    if (!lastWords.isEmpty())
        resetting->send(lastWords);
    resetting->reset();
    QTRY_COMPARE(fixture.connections(), 2);
    QCOMPARE(errors.messages, QStringList{box});
    QVERIFY(b->waitFor(lastWords.size()));
    QCOMPARE(b->received(), lastWords);

    b->send("after");
    QVERIFY(b->waitFor(lastWords.size() + 5));
    QCOMPARE(b->received(), lastWords + "after");
    QTRY_VERIFY(shownLines(*fixture.game.ChatLog).contains(QStringLiteral("after")));
}

void TestRelayHost::burstOfResetsShowsOneBoxAndACount()
{
    constexpr int resets = 200;
    HostFixture fixture;
    fixture.host();
    auto peers = joinRelay(*fixture.game.VardisServer, resets);
    QCOMPARE(int(peers.size()), resets);
    QApplication::setApplicationName(QStringLiteral("vardis"));
    const ErrorReporterScope boxes(showApplicationErrorBox);
    ModalAnswerer answerer;
    // The first box stays open until every reset has been taken; the window relays meanwhile.
    bool relayedBehindTheBox = false;
    answerer.then([&](QWidget *box) {
        auto *waiting = new QTimer(box);
        QObject::connect(waiting, &QTimer::timeout, box, [&, box] {
            relayedBehindTheBox = shownLines(*fixture.game.ChatLog).contains("still here");
            if (fixture.connections() > 1 || !relayedBehindTheBox)
                return;
            ModalAnswerer::accept()(box);
        });
        waiting->start(5);
        fixture.game.VardisClient->Socket()->SendText("still here");
    });
    answerer.then(ModalAnswerer::accept());
    for (const auto &peer : peers)
        peer->reset();
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 2, 30000);
    QCOMPARE(fixture.connections(), 1);
    QCOMPARE(answerer.seen().at(0).text, QStringLiteral("非同期ソケットエラー 10054."));
    QCOMPARE(answerer.seen().at(1).text,
             QStringLiteral("199 more errors of the relay's connections came while the box was "
                            "open; the last: 非同期ソケットエラー 10054."));
    QVERIFY(relayedBehindTheBox);
    // The next failure has a box of its own again.
    auto late = fixture.join();
    late->reset();
    QTRY_COMPARE(answerer.seen().size(), 3);
    QCOMPARE(answerer.seen().at(2).text, QStringLiteral("非同期ソケットエラー 10054."));
}

void TestRelayHost::serverWhileJoinedElsewhereRelaysForOthersAndKeepsShowingThatHost()
{
    BareRelay elsewhere;
    RawPeer there;
    QVERIFY(there.connectTo(elsewhere.port()));
    HostFixture fixture;
    fixture.game.VardisClient->Port = elsewhere.port();
    fixture.game.VardisClient->Open();
    QTRY_VERIFY(fixture.game.VardisClient->Active());
    QTRY_COMPARE(elsewhere.connections(), 2);

    fixture.game.ServerBtn->click();
    QVERIFY(fixture.game.VardisServer->Active());
    QCOMPARE(fixture.game.windowTitle(), QStringLiteral("Vardis - Server"));
    auto a = fixture.join();
    auto b = fixture.join();
    QVERIFY(a && b);
    QCOMPARE(fixture.connections(), 2); // no loopback join: the client is taken

    a->send("here");
    QVERIFY(a->waitFor(4));
    QVERIFY(b->waitFor(4));
    QCOMPARE(b->received(), QByteArray("here"));
    there.send("there");
    QTRY_COMPARE(shownLines(*fixture.game.ChatLog).value(6), QStringLiteral("there"));
    QCOMPARE(shownLines(*fixture.game.ChatLog).size(), 8); // "here" never reached its own log
    QCOMPARE(a->received(), QByteArray("here"));
}

void TestRelayHost::clientAfterTheLoopbackJoinEndedKeepsRelaying()
{
    ModalAnswerer answerer;
    HostFixture fixture;
    fixture.host();
    auto a = fixture.join();
    auto b = fixture.join();
    QVERIFY(a && b);
    // The host's own join ends; the relay stays.
    fixture.game.VardisClient->Socket()->Close();
    QTRY_COMPARE(fixture.connections(), 2);

    BareRelay elsewhere;
    fixture.game.VardisClient->Port = elsewhere.port();
    answerer.then(ModalAnswerer::typeAndAccept(QStringLiteral("127.0.0.1")));
    fixture.game.ClientBtn->click();
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(fixture.game.windowTitle(), QStringLiteral("Vardis - Client"));
    QTRY_VERIFY(fixture.game.VardisClient->Active());
    QTRY_COMPARE(elsewhere.connections(), 1);

    QVERIFY(fixture.game.VardisServer->Active());
    a->send("still relayed");
    QVERIFY(b->waitFor(13));
    QCOMPARE(b->received(), QByteArray("still relayed"));
}

void TestRelayHost::joinedWindowClosingCleanlyShowsNothingOnTheHost()
{
    ReportedErrors errors;
    ModalAnswerer answerer;
    HostFixture fixture;
    fixture.host();
    auto joined = std::make_unique<TGame>();
    joined->VardisClient->Port = fixture.game.VardisServer->Port;
    joined->VardisClient->Open();
    QTRY_COMPARE(fixture.connections(), 2);
    auto b = fixture.join();
    QVERIFY(b);

    joined.reset();
    QTRY_COMPARE(fixture.connections(), 2);
    b->send("on we go");
    QVERIFY(b->waitFor(8));
    QTRY_COMPARE(shownLines(*fixture.game.ChatLog).value(6), QStringLiteral("on we go"));
    QVERIFY(errors.messages.isEmpty());
    QVERIFY(answerer.seen().isEmpty());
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
    // Anything replayed would come before the next chunk.
    early.send("end");
    QVERIFY(late.waitFor(8));
    QCOMPARE(late.received(), QByteArray("afterend"));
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
    // Small sends after a connection's first in a pass of the loop wait for the end of the
    // pass; they must still leave, in order, when nothing else happens, when a pass gathers
    // more than one batch, and when the connection closes before that pass ends.
    auto relay = std::make_unique<BareRelay>();
    RawPeer b;
    QVERIFY(b.connectTo(relay->port()));
    QTRY_COMPARE(relay->connections(), 1);
    TCustomWinSocket *connection = relay->server.Socket()->Connections(0);
    QCOMPARE(connection->SendText("one"), 3);
    QCOMPARE(connection->SendText("two"), 3);
    QVERIFY(b.waitFor(6));
    QByteArray expected = "onetwo";
    for (int i = 0; i < 3000; ++i) {
        const QByteArray line = QByteArray::number(i) + ' ';
        QCOMPARE(connection->SendText(line), line.size());
        expected += line;
    }
    QVERIFY(b.waitFor(expected.size()));
    QCOMPARE(connection->SendText("three"), 5);
    QCOMPARE(connection->SendText("four"), 4);
    relay.reset();
    QTRY_VERIFY(b.closedByFarEnd());
    QCOMPARE(b.receivedSoFar(), expected + "threefour");
}

QTEST_MAIN(TestRelayHost)
#include "tst_relayhost.moc"
