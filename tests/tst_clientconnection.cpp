/*
 * Checks how a client connection is opened, used and lost, both through a window's "Client" button
 * and its prompt and on a bare client socket. The far end is mostly a raw listener or peer that
 * can accept, reset, close or stop reading on demand. Dialog answers are queued before the click,
 * since the prompt runs inside it. The dialogs seen are counted in order: the prompt of a join
 * comes first, so an error dialog is the second.
 */
#include "clientsocket.h"
#include "fixture.h"
#include "game.h"
#include "socketports.h"
#include "widgetfixture.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <sys/socket.h>

namespace {

const QString refusedText = QStringLiteral("Socket Error: 10061, Try again.");

struct ClientFixture
{
    TGame game;
    ModalAnswerer answerer;

    // Presses "Client" and answers the prompt with host.
    void join(const QString &host, quint16 port)
    {
        // The port and the answer both have to be in place before the click, which runs the prompt
        // and starts the attempt before it returns.
        game.VardisClient->Port = port;
        answerer.then(ModalAnswerer::typeAndAccept(host));
        game.ClientBtn->click();
    }
};

// A bare client joined to a raw listener standing in for the relay host.
struct JoinedClient : StandInHost
{
    TClientSocket client;

    bool join() { return StandInHost::join(client); }
};

// What the client under test meets: a listener standing in for the relay host, and a port
// where nobody listens.
struct FarEnd : StandInHost
{
    ReservedPort nobodyListens;

    // Joins through "Client" and its prompt.
    bool joined(ClientFixture &fixture)
    {
        // Leaves one dialog, the prompt, in the answerer's list, and later counts build on that.
        fixture.join(QStringLiteral("127.0.0.1"), listener.port());
        return accept(*fixture.game.VardisClient);
    }
};

// One way of bringing a joined or joining client down, a row each.
using MakeFailure = void (*)(ClientFixture &fixture, FarEnd &farEnd);

} // namespace

// Lets a test table hold the function pointers. The macro specialises a Qt template, so it has to
// stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(MakeFailure)

class TestClientConnection : public QObject
{
    Q_OBJECT

private slots:
    void failuresShowTheirNumberInTheErrorDialog_data();
    void failuresShowTheirNumberInTheErrorDialog();
    void joiningSetsCaptionAndConnects();
    void clientWhileConnectedShowsNoPrompt();
    void promptAnswers_data();
    void promptAnswers();
    void cleanCloseByFarEndShowsNothingAndClientPromptsAgain();
    void secondOpenReplacesAnAttemptUnderWay();
    void joinsAHostOfEitherFamily_data();
    void joinsAHostOfEitherFamily();
    void textsSentBackToBackMayArriveAsOneChunk();
    void chunkTakesEverythingWaiting();
    void largeTextArrivesWholeAndInOrderThroughSlowReader();
    void sendTextNeedsAnEstablishedConnection();
};

void TestClientConnection::failuresShowTheirNumberInTheErrorDialog_data()
{
    QTest::addColumn<MakeFailure>("makeFailure");
    QTest::addColumn<QString>("dialogText");
    // The lambda is converted by name, because streaming it into the row as it is would not give
    // the column's type. It can become a plain function pointer as it captures nothing.
    QTest::newRow("refused") << MakeFailure([](ClientFixture &fixture, FarEnd &farEnd) {
        fixture.join(QStringLiteral("127.0.0.1"), farEnd.nobodyListens.port());
    }) << refusedText;
    QTest::newRow("host not found") << MakeFailure([](ClientFixture &fixture, FarEnd &farEnd) {
        // Rejected by the resolver itself: no name server is asked.
        fixture.join(QStringLiteral("a..b"), farEnd.listener.port());
    }) << "Socket Error: 11001, Try again.";
    QTest::newRow("reset by far end") << MakeFailure([](ClientFixture &fixture, FarEnd &farEnd) {
        // A failing QVERIFY leaves only this lambda, not the test that called it; the caller has
        // to ask whether the test has failed.
        QVERIFY(farEnd.joined(fixture));
        farEnd.far->reset();
    }) << "Socket Error: 10054, Try again.";
    QTest::newRow("far end stops reading")
        << MakeFailure([](ClientFixture &fixture, FarEnd &farEnd) {
               QVERIFY(farEnd.joined(fixture));
               farEnd.far->setReceiveBuffer(4096);
               const QByteArray line(64 * 1024, 'x');
               // Sends until the unsent bytes pass their bound and the client closes itself. The
               // wait in each round lets the loop write, and 200 rounds are the most it will try.
               for (int i = 0; i < 200 && fixture.game.VardisClient->Active(); ++i) {
                   fixture.game.VardisClient->Socket()->SendText(line);
                   QTest::qWait(1);
               }
           })
        << "Socket Error: 10055, Try again.";
    QTest::newRow("host never answers") << MakeFailure([](ClientFixture &fixture, FarEnd &) {
        // A listener whose one place in its queue is taken drops every further join unanswered,
        // as a host that vanished does; left to the system the join would wait minutes.
        const RawListener full(0);
        RawPeer first;
        QVERIFY(first.connectTo(full.port()));
        fixture.join(QStringLiteral("127.0.0.1"), full.port());
        // Waits here instead of leaving it to the caller: full and first are closed when the
        // lambda returns, and the join would then meet a different failure. The caller's own wait
        // would also be too short for this.
        QTRY_COMPARE_WITH_TIMEOUT(fixture.answerer.seen().size(), 2, 60000);
    }) << "Socket Error: 10060, Try again.";
}

void TestClientConnection::failuresShowTheirNumberInTheErrorDialog()
{
    QFETCH(MakeFailure, makeFailure);
    QFETCH(QString, dialogText);
    ClientFixture fixture;
    FarEnd farEnd;
    makeFailure(fixture, farEnd);
    if (QTest::currentTestFailed())
        return;
    // The first dialog is the prompt, the second the error. Exactly two means that one failure is
    // not reported twice.
    QTRY_COMPARE(fixture.answerer.seen().size(), 2);
    const ModalAnswerer::Seen dialog = fixture.answerer.seen().last();
    QCOMPARE(dialog.title, QStringLiteral("エラー"));
    QCOMPARE(dialog.text, dialogText);
    QCOMPARE(fixture.game.windowTitle(), QStringLiteral("Vardis - Client"));
    QTRY_VERIFY(!fixture.game.VardisClient->Socket()->isOpen());

    // The connection is gone, so "Client" prompts again.
    fixture.game.ClientBtn->click();
    // The third dialog being the prompt shows that the client no longer counts itself as connected
    // or joining.
    QTRY_COMPARE(fixture.answerer.seen().size(), 3);
    QCOMPARE(fixture.answerer.seen().at(2).title, QStringLiteral("IP Address"));
}

void TestClientConnection::joiningSetsCaptionAndConnects()
{
    ClientFixture fixture;
    StandInHost host;
    QCOMPARE(fixture.game.windowTitle(), QStringLiteral("Vardis"));
    fixture.join(QStringLiteral("127.0.0.1"), host.listener.port());
    // The caption changes inside the click, before the connection exists: the client is still
    // inactive until the host side accepts below.
    QCOMPARE(fixture.game.windowTitle(), QStringLiteral("Vardis - Client"));
    const ModalAnswerer::Seen prompt = fixture.answerer.seen().first();
    QCOMPARE(prompt.title, QStringLiteral("IP Address"));
    QCOMPARE(prompt.text, QStringLiteral("IP Address"));
    QCOMPARE(prompt.fieldText, QStringLiteral("127.0.0.1"));
    QVERIFY(!fixture.game.VardisClient->Active());
    QVERIFY(host.accept(*fixture.game.VardisClient));
}

void TestClientConnection::clientWhileConnectedShowsNoPrompt()
{
    ClientFixture fixture;
    FarEnd farEnd;
    QVERIFY(farEnd.joined(fixture));
    // The caption is already the client's, so setting it again would go unnoticed. The marker
    // would be overwritten if the click did anything to it.
    fixture.game.setWindowTitle(QStringLiteral("marker"));
    // A prompt would run, and be answered, inside the click.
    fixture.game.ClientBtn->click();
    QCOMPARE(fixture.answerer.seen().size(), 1);
    QCOMPARE(fixture.game.windowTitle(), QStringLiteral("marker"));
    QVERIFY(fixture.game.VardisClient->Active());
}

void TestClientConnection::promptAnswers_data()
{
    QTest::addColumn<QStringList>("answers"); // "<cancel>" cancels
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("prompts");
    QTest::newRow("cancel joins 127.0.0.1") << QStringList{"<cancel>"} << "127.0.0.1" << 1;
    QTest::newRow("empty asks again") << QStringList{"", "<cancel>"} << "127.0.0.1" << 2;
    // Two blank answers lead to two more prompts, three in all, and the third answer becomes the
    // host.
    QTest::newRow("blanks ask again") << QStringList{" \t ", "", "127.0.0.1"} << "127.0.0.1" << 3;
    QTest::newRow("blanks around are kept") << QStringList{" 127.0.0.1 "} << " 127.0.0.1 " << 1;
}

void TestClientConnection::promptAnswers()
{
    QFETCH(QStringList, answers);
    QFETCH(QString, host);
    QFETCH(int, prompts);
    ClientFixture fixture;
    const ReservedPort nobodyListens;
    fixture.game.VardisClient->Port = nobodyListens.port();
    // All answers are queued first, because the repeated prompts follow one another inside a
    // single click.
    for (const QString &answer : answers) {
        fixture.answerer.then(answer == "<cancel>" ? ModalAnswerer::reject()
                                                   : ModalAnswerer::typeAndAccept(answer));
    }
    fixture.game.ClientBtn->click();
    QCOMPARE(fixture.game.VardisClient->Host, host);
    // Counted before the loop can report the failed attempt, so these are prompts alone.
    QCOMPARE(fixture.answerer.seen().size(), prompts);
    // The field text is what the prompt offered before anything was typed: a blank answer is not
    // carried over into the next prompt.
    for (const ModalAnswerer::Seen &prompt : fixture.answerer.seen())
        QCOMPARE(prompt.fieldText, QStringLiteral("127.0.0.1"));
    QCOMPARE(fixture.game.windowTitle(), QStringLiteral("Vardis - Client"));
    // The attempt then fails (nothing listens, or the blanks make the name unknown).
    QTRY_COMPARE(fixture.answerer.seen().size(), prompts + 1);
}

void TestClientConnection::cleanCloseByFarEndShowsNothingAndClientPromptsAgain()
{
    ClientFixture fixture;
    FarEnd farEnd;
    QVERIFY(farEnd.joined(fixture));
    // This resets the smart pointer, which destroys the peer and closes the connection in the
    // ordinary way. Calling reset on the peer itself, as a failure row does, breaks it off with an
    // error.
    farEnd.far.reset();
    // A dialog would have been shown and answered inside the close's own handler.
    QTRY_VERIFY(!fixture.game.VardisClient->Active());
    QCOMPARE(fixture.answerer.seen().size(), 1);
    fixture.game.ClientBtn->click();
    QCOMPARE(fixture.answerer.seen().size(), 2);
}

void TestClientConnection::secondOpenReplacesAnAttemptUnderWay()
{
    RawListener listener;
    TClientSocket client;
    client.Port = listener.port();
    client.Open();
    // Comes before the loop has run, so the first attempt is still under way. The listener must
    // see one connection in the end, not two.
    client.Open();
    QTRY_VERIFY(client.Active());
    QCOMPARE(listener.acceptAll(200), 1);
}

void TestClientConnection::joinsAHostOfEitherFamily_data()
{
    QTest::addColumn<QString>("host");
    // The relay listens for both families on one socket, yet has to name an IPv4 client in plain
    // dotted form. The IPv6 spellings all come down to "::1".
    QTest::addColumn<QString>("seenFrom"); // as the relay host names the client
    QTest::addColumn<bool>("overIpv6");
    QTest::newRow("IPv4") << "127.0.0.1" << "127.0.0.1" << false;
    QTest::newRow("IPv4 as IPv6 writes it") << "::ffff:127.0.0.1" << "127.0.0.1" << false;
    QTest::newRow("IPv6") << "::1" << "::1" << true;
    QTest::newRow("IPv6 in brackets") << "[::1]" << "::1" << true;
    QTest::newRow("IPv6 in long form") << "0:0:0:0:0:0:0:1" << "::1" << true;
}

void TestClientConnection::joinsAHostOfEitherFamily()
{
    QFETCH(QString, host);
    QFETCH(QString, seenFrom);
    QFETCH(bool, overIpv6);
    if (overIpv6 && !hasIpv6Loopback())
        QSKIP("this machine has no ::1");
    // Listening as a window's "Server" does: both families on one socket.
    BareRelay relay;
    TClientSocket client;
    client.Host = host;
    client.Port = relay.port();
    QByteArray received;
    // Adds up what arrives, because the text may come back in more than one piece.
    client.OnRead = [&received](TCustomWinSocket *socket) { received += socket->ReceiveText(); };
    client.Open();
    QTRY_VERIFY(client.Active());
    QTRY_COMPARE(relay.connections(), 1);
    QCOMPARE(relay.server.Socket()->Connections(0)->RemoteAddress().addressText(), seenFrom);
    QCOMPARE(client.Socket()->RemoteAddress().port(), relay.port());
    // The text has 18 bytes, and SendText returns the number it took. The relay then sends the
    // text back to its sender, which proves both directions.
    QCOMPARE(client.Socket()->SendText("over either family"), 18);
    QTRY_COMPARE(received, QByteArray("over either family"));
    QCOMPARE(relay.reported, QStringList());
}

void TestClientConnection::textsSentBackToBackMayArriveAsOneChunk()
{
    JoinedClient joined;
    QVERIFY(joined.join());

    joined.client.Socket()->SendText("ab");
    joined.client.Socket()->SendText("cd");
    // Waits for the bytes alone, since a stream keeps no border between the two texts. The
    // receiver may rely on their order but not on how they are grouped.
    QVERIFY(joined.far->waitFor(4));
    QCOMPARE(joined.far->received(), QByteArray("abcd"));
}

void TestClientConnection::chunkTakesEverythingWaiting()
{
    JoinedClient joined;
    QList<QByteArray> chunks;
    // Set before joining, so that no chunk can come in without being recorded.
    joined.client.OnRead = [&chunks](TCustomWinSocket *socket) {
        chunks.append(socket->ReceiveText());
    };
    QVERIFY(joined.join());

    // Both arrive before the loop looks: one chunk, nothing between them.
    joined.far->send("ab");
    joined.far->send("cd");
    QTest::qWait(0);
    QTRY_COMPARE(chunks.join(), QByteArray("abcd"));
    QCOMPARE(chunks.size(), 1);
}

void TestClientConnection::largeTextArrivesWholeAndInOrderThroughSlowReader()
{
    JoinedClient joined;
    QVERIFY(joined.join());
    TClientSocket &client = joined.client;
    RawPeer *far = joined.far.get();
    // Small buffers at both ends leave the system room for only a fraction of the text, so the
    // client has to queue the rest itself and write it piece by piece.
    far->setReceiveBuffer(8192);
    const int small = 8192;
    ::setsockopt(SocketTestAccess::descriptor(*client.Socket()), SOL_SOCKET, SO_SNDBUF, &small,
                 sizeof(small));

    // Counts upwards, "0 1 2 ", to at least 921,600 bytes. A lost, doubled or swapped piece would
    // break the sequence.
    QByteArray text;
    for (int i = 0; text.size() < 900 * 1024; ++i)
        text += QByteArray::number(i) + ' ';
    // The full size is returned although most of it is still queued: the result tells what was
    // accepted, not what has left. The queue must be empty again once the reader has everything.
    QCOMPARE(client.Socket()->SendText(text), int(text.size()));
    QVERIFY(client.Socket()->pendingBytes() > 0);
    QVERIFY(far->waitFor(text.size(), 20000));
    QCOMPARE(far->received(), text);
    QTRY_COMPARE(client.Socket()->pendingBytes(), 0);
}

void TestClientConnection::sendTextNeedsAnEstablishedConnection()
{
    StandInHost host;
    TClientSocket client;
    client.Port = host.listener.port();
    QCOMPARE(client.Socket()->SendText("never opened"), 0);
    client.Open();
    // The attempt has been started but the loop has not run, so the text is refused and not kept
    // for later.
    QCOMPARE(client.Socket()->SendText("looking up"), 0);
    QVERIFY(host.accept(client));
    // An empty text also gives 0, here on an established connection, so a result of 0 does not by
    // itself mean that the client is not connected.
    QCOMPARE(client.Socket()->SendText(QByteArray()), 0);
    QCOMPARE(client.Socket()->SendText("x"), 1);
    // Anything sent before would arrive ahead of the next text.
    QCOMPARE(client.Socket()->SendText("|"), 1);
    QVERIFY(host.far->waitFor(2));
    QCOMPARE(host.far->received(), QByteArray("x|"));
}

// Supplies main with the QApplication for the windows and runs the slots in the order they are
// declared.
QTEST_MAIN(TestClientConnection)
#include "tst_clientconnection.moc"
