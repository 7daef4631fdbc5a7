#include "epolldispatcher.h"
#include "fixture.h"
#include "relay.h"
#include "serversocket.h"
#include "socketports.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// The loop vardis-relay runs: what Qt's own loop does for timers, posted events and notifiers,
// and the chat sockets on its one descriptor.
class TestEpollDispatcher : public QObject
{
    Q_OBJECT

private slots:
    void isTheRunningLoop();
    void timersFireInTheirOrderAndStop();
    void postedCallsAndDeferredDeletesRun();
    void notifierTellsReadinessUntilDisabled();
    void quitEndsALoopThatWaitsForNothing();
    void askedBeforeTheWaitIsNotLeftWaiting_data();
    void askedBeforeTheWaitIsNotLeftWaiting();
    void relayPassOnTheLoopsDescriptor();
    void lineAloneInItsTurnLeavesAtOnce_data();
    void lineAloneInItsTurnLeavesAtOnce();
    void sendThatFailsInALoneTurnIsToldAndTheOthersGetTheLine();
};

void TestEpollDispatcher::isTheRunningLoop()
{
    QVERIFY(EpollEventDispatcher::current());
}

void TestEpollDispatcher::timersFireInTheirOrderAndStop()
{
    QStringList fired;
    QTimer::singleShot(60, [&fired] { fired << "late"; });
    QTimer::singleShot(20, [&fired] { fired << "early"; });
    QTimer repeating;
    int ticks = 0;
    connect(&repeating, &QTimer::timeout, [&] {
        if (++ticks == 3)
            repeating.stop();
    });
    repeating.start(5);
    QElapsedTimer elapsed;
    elapsed.start();
    QTRY_COMPARE(fired, (QStringList{"early", "late"}));
    QVERIFY(elapsed.elapsed() >= 60);
    QCOMPARE(ticks, 3);
    QVERIFY(!repeating.isActive());
}

void TestEpollDispatcher::postedCallsAndDeferredDeletesRun()
{
    bool called = false;
    QMetaObject::invokeMethod(
        this, [&called] { called = true; }, Qt::QueuedConnection);
    QPointer<QObject> doomed = new QObject;
    doomed->deleteLater();
    QTRY_VERIFY(called);
    QTRY_VERIFY(!doomed);
}

void TestEpollDispatcher::notifierTellsReadinessUntilDisabled()
{
    int pipeEnds[2];
    QCOMPARE(::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
    QSocketNotifier notifier(pipeEnds[0], QSocketNotifier::Read);
    int activations = 0;
    connect(&notifier, &QSocketNotifier::activated, [&] {
        ++activations;
        char byte;
        QCOMPARE(::read(pipeEnds[0], &byte, 1), 1);
    });
    QCOMPARE(::write(pipeEnds[1], "a", 1), 1);
    QTRY_COMPARE(activations, 1);
    notifier.setEnabled(false);
    QCOMPARE(::write(pipeEnds[1], "b", 1), 1);
    // The byte is there already: an enabled notifier would be told on the first turn.
    for (int turn = 0; turn < 3; ++turn)
        QCoreApplication::processEvents();
    QCOMPARE(activations, 1);
    notifier.setEnabled(true);
    QTRY_COMPARE(activations, 2);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

void TestEpollDispatcher::quitEndsALoopThatWaitsForNothing()
{
    // Neither a timer nor a descriptor wakes this loop: only the exit itself.
    QEventLoop loop;
    QMetaObject::invokeMethod(
        &loop, [&loop] { loop.exit(7); }, Qt::QueuedConnection);
    QCOMPARE(loop.exec(), 7);
}

void TestEpollDispatcher::askedBeforeTheWaitIsNotLeftWaiting_data()
{
    QTest::addColumn<bool>("wakeUp");
    QTest::newRow("a call posted") << false;
    QTest::newRow("another turn at once") << true;
}

void TestEpollDispatcher::askedBeforeTheWaitIsNotLeftWaiting()
{
    // As the cork does when more senders wait: asked from aboutToBlock, the next turn comes at
    // once, with nothing else to wake the loop.
    QFETCH(bool, wakeUp);
    EpollEventDispatcher *dispatcher = EpollEventDispatcher::current();
    QEventLoop loop;
    int turns = 0;
    const QMetaObject::Connection hook =
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [&] {
            if (++turns > 1) {
                if (wakeUp)
                    loop.exit(0);
                return;
            }
            if (wakeUp) {
                dispatcher->wakeUp();
            } else {
                QMetaObject::invokeMethod(
                    &loop, [&loop] { loop.exit(0); }, Qt::QueuedConnection);
            }
        });
    QTimer::singleShot(5000, &loop, [&loop] { loop.exit(1); });
    const int exitCode = loop.exec();
    disconnect(hook);
    QCOMPARE(exitCode, 0);
}

void TestEpollDispatcher::relayPassOnTheLoopsDescriptor()
{
    // Enough connections that the run of sends also looks for new lines between its batches.
    TServerSocket server;
    server.Port = 0;
    server.OnClientRead = [&server](TCustomWinSocket *socket) { relayReceived(server, *socket); };
    server.Open();
    const std::vector<std::unique_ptr<RawPeer>> peers = joinRelay(server, 40);
    QVERIFY(!peers.empty());
    for (int i = 0; i < 10; ++i)
        peers[i]->send(QByteArray::number(i) + '\n');
    for (const auto &peer : peers)
        QVERIFY(peer->waitFor(20));
    for (const auto &peer : peers) {
        // Every line reached every connection once.
        QList<QByteArray> lines = peer->received().split('\n');
        lines.removeLast();
        std::sort(lines.begin(), lines.end());
        QCOMPARE(lines.size(), 10);
        for (int i = 0; i < 10; ++i)
            QCOMPARE(lines[i], QByteArray::number(i));
    }
}

void TestEpollDispatcher::lineAloneInItsTurnLeavesAtOnce_data()
{
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("senders");
    QTest::addColumn<int>("readersInTheTurn"); // readers that have a line when its turn ends

    QTest::newRow("alone, every reader") << 4 << 1 << 4;
    QTest::newRow("alone, a long run: its first batch") << 40 << 1 << 16;
    QTest::newRow("two in one turn: corked") << 4 << 2 << 0;
}

void TestEpollDispatcher::lineAloneInItsTurnLeavesAtOnce()
{
    QFETCH(int, connections);
    QFETCH(int, senders);
    QFETCH(int, readersInTheTurn);
    TServerSocket server;
    server.Port = 0;
    server.OnClientRead = [&server](TCustomWinSocket *socket) { relayReceived(server, *socket); };
    server.Open();
    const std::vector<std::unique_ptr<RawPeer>> peers = joinRelay(server, connections);
    QVERIFY(!peers.empty());
    EpollEventDispatcher *dispatcher = EpollEventDispatcher::current();
    for (int turns = 0; dispatcher->processEvents(QEventLoop::AllEvents); ++turns)
        QVERIFY(turns < 100); // what joining left is done before the lines go

    // The lines wait in the relay's sockets before the turn begins, so its one wait brings them.
    // The relay lists its connections in the order they joined, as the peers are.
    for (int i = 0; i < senders; ++i) {
        peers[size_t(i)]->send(QByteArray::number(i) + '\n');
        pollfd arrived{SocketTestAccess::descriptor(*server.Socket()->Connections(i)), POLLIN, 0};
        QCOMPARE(::poll(&arrived, 1, 5000), 1);
    }
    dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
    const auto reached = std::count_if(
        peers.begin(), peers.end(), [](const auto &peer) { return !peer->received().isEmpty(); });
    QCOMPARE(int(reached), readersInTheTurn);

    // Whether at once or at the turn's end, every reader gets every line.
    for (const auto &peer : peers)
        QVERIFY(peer->waitFor(2 * senders));
}

void TestEpollDispatcher::sendThatFailsInALoneTurnIsToldAndTheOthersGetTheLine()
{
    // Its last words come with its reset: relaying them to itself fails during the pass.
    TServerSocket server;
    server.Port = 0;
    QStringList reported;
    server.setErrorReporter(
        [&reported](const ErrorReport &report) { reported.append(report.message); });
    server.OnClientRead = [&server](TCustomWinSocket *socket) { relayReceived(server, *socket); };
    server.Open();
    const std::vector<std::unique_ptr<RawPeer>> peers = joinRelay(server, 4);
    QVERIFY(!peers.empty());
    peers[0]->send("last words");
    peers[0]->reset();
    QTRY_COMPARE(server.Socket()->ActiveConnections(), 3);
    QCOMPARE(reported,
             QStringList{QStringLiteral(
                 "Windows ソケットエラー： Connection reset by peer (10054) [API 'send']")});
    for (size_t i = 1; i < peers.size(); ++i) {
        QVERIFY(peers[i]->waitFor(10));
        QCOMPARE(peers[i]->received(), QByteArray("last words"));
    }
    peers[1]->send("after");
    for (size_t i = 1; i < peers.size(); ++i) {
        QVERIFY(peers[i]->waitFor(15));
        QCOMPARE(peers[i]->received(), QByteArray("last wordsafter"));
    }
}

int main(int argc, char *argv[])
{
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication application(argc, argv);
    TestEpollDispatcher test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_epolldispatcher.moc"
