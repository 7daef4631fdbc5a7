/*
 * Drives the chat log and the input line of real windows over loopback sockets and compares what
 * the log shows and what reaches the wire. Most tests join one window to a raw peer, which plays
 * the relay host and so controls when bytes are sent, read or left waiting; two tests run a real
 * relay with several windows instead. Bytes from the peer reach the log only while the event loop
 * runs, so tests either wait in the loop or hold it back on purpose. Answers to modal dialogs have
 * to be queued before the action that raises them, because the dialog runs inside that action.
 */
#include "chatinputedit.h"
#include "chatlogedit.h"
#include "clientsocket.h"
#include "fixture.h"
#include "flowcontrol.h"
#include "game.h"
#include "serversocket.h"
#include "widgetfixture.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTest>
#include <QThread>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace {

// The six lines a new log already holds above the caret's empty line. An untouched log therefore
// shows seven lines, and the first line added becomes block number 6.
const QStringList freshLines{"", "", " ", "", "", ""};

// Waits without running the loop until the other end's system has acknowledged everything the
// peer sent, so it waits there unread.
bool takenByTheOtherEnd(const RawPeer &peer)
{
    // SIOCOUTQ counts the bytes in the peer's send queue that are not yet acknowledged.
    // Acknowledging is the receiving system's work, so the count falls to 0 although the client
    // has read nothing.
    QElapsedTimer timer;
    timer.start();
    int unacknowledged = 0;
    // Sleeps rather than calling qWait: a running loop would let the client read the bytes, and
    // they would no longer be waiting. Gives up after two seconds, and the result then tells that
    // bytes are still outstanding.
    while (::ioctl(peer.descriptor(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
           timer.elapsed() < 2000)
        QThread::usleep(200);
    return unacknowledged == 0;
}

// A window whose client is joined to a raw peer standing in for the relay host.
struct JoinedWindow : StandInHost
{
    TGame game;

    bool join() { return StandInHost::join(*game.VardisClient); }
    // Sends bytes as one chunk and waits until the log has taken it.
    bool deliver(const QByteArray &chunk)
    {
        // Taken before the send, as the wait compares against it. It ends at the first change of
        // the log, so a chunk that adds nothing would run into the timeout and give false.
        const QString before = game.ChatLog->toPlainText();
        far->send(chunk);
        return QTest::qWaitFor([&] { return game.ChatLog->toPlainText() != before; });
    }
    void pressEnter(Qt::KeyboardModifiers modifiers = Qt::NoModifier, Qt::Key key = Qt::Key_Return)
    {
        // keyClick delivers the press and the release directly, so a dialog raised by Enter has
        // opened and closed by the time this returns.
        QTest::keyClick(game.ChatInput, key, modifiers);
    }
};

// Windows on a port of the test's own: host takes the relay host's role, then the players join
// it one after the other. True once every window's client is established.
bool hostAndJoin(quint16 port, TGame &host, std::initializer_list<TGame *> players)
{
    // Both ports have to be set before the click, which starts the server and also brings up the
    // host's own client. That client counts as a connection of the relay like any player's.
    host.VardisServer->Port = port;
    host.VardisClient->Port = port;
    host.ServerBtn->click();
    if (!QTest::qWaitFor([&host] { return host.VardisClient->Active(); }))
        return false;
    // Each player is established before the next one opens, so a failure stops at the first window
    // that could not join.
    for (TGame *player : players) {
        player->VardisServer->Port = port;
        player->VardisClient->Port = port;
        player->VardisClient->Open();
        if (!QTest::qWaitFor([player] { return player->VardisClient->Active(); }))
            return false;
    }
    return true;
}

} // namespace

// Each test builds its own windows, logs and peers, so no connection or log text carries over from
// one test to the next.
class TestChat : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots as tests. A slot ending in _data is not a test itself: it
    // fills the table for the slot of the same name, which then runs once per row.
    void chunkBecomesLinesOfTheLog_data();
    void chunkBecomesLinesOfTheLog();
    void chunkAfterTheUserDeletedTheFinalBreakStartsANewLine();
    void arrivingChunkMovesTheCaretAndDropsTheSelection();
    void emptyChunkAddsNothing();
    void eachChunkScrollsTheViewOneLine();
    void logKeepsTheNewestLinesBeyondItsScrollback_data();
    void logKeepsTheNewestLinesBeyondItsScrollback();
    void viewKeepsItsLinesWhileOlderOnesAreDropped();
    void textWithoutBreakOpportunitiesWrapsAtTheLogsWidth();
    void longTextComesWholeInLinesTheWindowLaysOutAtOnce();
    void enterSendsTheLine_data();
    void enterSendsTheLine();
    void heldEnterSendsOnce();
    void enterWithoutConnectionShowsNotConnectedAndKeepsTheLine_data();
    void enterWithoutConnectionShowsNotConnectedAndKeepsTheLine();
    void failedSendThroughEnterShowsTheDialogInsideTheKeyAndKeepsTheLine();
    void linesTheHostNeverAcknowledgedGoBackWholeAfterTheDraft();
    void doubleByteCharacterSplitAcrossChunksShowsTheSameInEveryWindow();
    void threeWindowsChatThroughOneRelayHost();
    void chunksArrivingBehindTheErrorDialogAreShownBeforeTheConnectionCloses();
};

void TestChat::chunkBecomesLinesOfTheLog_data()
{
    // One chunk of raw bytes against the lines it must add. The text is decoded as Shift-JIS, and
    // whatever has no character must still leave a visible mark.
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QStringList>("added");
    QTest::newRow("plain") << QByteArray("hello") << QStringList{"hello"};
    QTest::newRow("CR LF") << QByteArray("one\r\ntwo") << QStringList{"one", "two"};
    QTest::newRow("lone CR") << QByteArray("one\rtwo") << QStringList{"one", "two"};
    QTest::newRow("lone LF") << QByteArray("one\ntwo") << QStringList{"one", "two"};
    QTest::newRow("blanks kept") << QByteArray("  hi  ") << QStringList{"  hi  "};
    // A log that took its text as HTML would show bold text and turn the entity into an ampersand;
    // the row demands the characters as sent.
    QTest::newRow("markup shows literally") << QByteArray("<b>bold</b> &amp; <img src=x>")
                                            << QStringList{"<b>bold</b> &amp; <img src=x>"};
    QTest::newRow("Shift-JIS") << QByteArray::fromHex("82b182f182c982bf82cd")
                               << QStringList{"こんにちは"};
    // 82 opens a two-byte character and the chunk ends before its second byte, so the lone byte
    // shows as one U+FFFD after the "a".
    QTest::newRow("split double-byte")
        << QByteArray::fromHex("61 82") << QStringList{QStringLiteral("a\uFFFD")};
    QTest::newRow("invalid bytes")
        << QByteArray::fromHex("ff 41 a0") << QStringList{QStringLiteral("\uFFFDA\uFFFD")};
    // The two bytes FC FC are taken as one pair and give a single U+FFFD; the 41 behind them is
    // still read as "A".
    QTest::newRow("unmapped pair")
        << QByteArray::fromHex("fcfc 41") << QStringList{QStringLiteral("\uFFFDA")};
    // The length of 5 is needed because the text holds a zero byte, where a plain literal would
    // end. The literal is split before "c" since "\x1bc" would be read as one longer hex escape. A
    // control byte shows as the character at U+2400 plus its value: 00 gives U+2400, 1B gives
    // U+241B.
    QTest::newRow("control bytes") << QByteArray("a\0b\x1b"
                                                 "c",
                                                 5)
                                   << QStringList{QStringLiteral("a\u2400b\u241Bc")};
    QTest::newRow("SUB byte") << QByteArray("a\x1a") << QStringList{QStringLiteral("a\u241A")};
}

void TestChat::chunkBecomesLinesOfTheLog()
{
    QFETCH(QByteArray, chunk);
    QFETCH(QStringList, added);
    JoinedWindow window;
    QVERIFY(window.join());
    QVERIFY(window.deliver(chunk));
    // The empty string at the end is the line the caret stands on after each added line.
    QCOMPARE(shownLines(*window.game.ChatLog), freshLines + added + QStringList{""});
}

void TestChat::chunkAfterTheUserDeletedTheFinalBreakStartsANewLine()
{
    JoinedWindow window;
    QVERIFY(window.join());
    // Replaces the whole log with two lines and no final break, as a user's edit could leave it. A
    // chunk must not run on from "last", and the log keeps this shape: the expected lists below
    // end without an empty line.
    window.game.ChatLog->setPlainText(QStringLiteral("edited\nlast"));
    QVERIFY(window.deliver("next"));
    QCOMPARE(shownLines(*window.game.ChatLog), (QStringList{"edited", "last", "next"}));
    QVERIFY(window.deliver("again"));
    QCOMPARE(shownLines(*window.game.ChatLog), (QStringList{"edited", "last", "next", "again"}));
}

void TestChat::arrivingChunkMovesTheCaretAndDropsTheSelection()
{
    JoinedWindow window;
    QVERIFY(window.join());
    ChatLogEdit *log = window.game.ChatLog;
    QTextCursor selection(log->document());
    selection.movePosition(QTextCursor::Start);
    // Selects the first three lines with the caret at the far end of them, well away from the end
    // of the log where the chunk will go.
    selection.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, 3);
    log->setTextCursor(selection);
    QVERIFY(log->textCursor().hasSelection());
    QVERIFY(window.deliver("news"));
    QVERIFY(!log->textCursor().hasSelection());
    // characterCount includes the break that closes the last block, so the last place a caret can
    // stand is one less.
    QCOMPARE(log->textCursor().position(), log->document()->characterCount() - 1);
}

void TestChat::emptyChunkAddsNothing()
{
    JoinedWindow window;
    QVERIFY(window.join());
    const int view = window.game.ChatLog->verticalScrollBar()->value();
    // Calls the read handler by hand while nothing waits in the socket, since a stream cannot
    // carry an empty chunk. Neither the lines nor the scroll position may change.
    window.game.VardisClientRead(window.game.VardisClient->Socket());
    QCOMPARE(shownLines(*window.game.ChatLog), freshLines + QStringList{""});
    QCOMPARE(window.game.ChatLog->verticalScrollBar()->value(), view);
}

void TestChat::eachChunkScrollsTheViewOneLine()
{
    JoinedWindow window;
    // The window has to be shown and laid out first, or the scroll bar would have no real range to
    // move in.
    window.game.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window.game));
    QVERIFY(window.join());
    ChatLogEdit *log = window.game.ChatLog;
    // Gives the log more lines than the view holds, so that there is room to scroll both ways.
    for (int i = 0; i < 30; ++i)
        log->addLine(QString::number(i));
    QScrollBar *bar = log->verticalScrollBar();
    bar->setValue(2); // the user scrolled up to read
    // Three lines in one chunk move the bar by one step, from 2 to 3, and the next chunk moves it
    // to 4. The step goes with the chunk, not with its lines, and the view does not jump to the
    // end.
    QVERIFY(window.deliver("one\r\ntwo\r\nthree"));
    QCOMPARE(bar->value(), 3);
    QVERIFY(window.deliver("four"));
    QCOMPARE(bar->value(), 4);
}

void TestChat::logKeepsTheNewestLinesBeyondItsScrollback_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("length");
    // Each row passes a different bound. The first adds ten short lines too many; the second adds
    // 64 lines of 300,000 characters, about 19.2 million in all, while the number of lines stays
    // small.
    QTest::newRow("more lines than the line bound") << ChatLogEdit::ScrollbackLines + 10 << 6;
    QTest::newRow("long lines past the character bound") << 64 << 300000;
}

void TestChat::logKeepsTheNewestLinesBeyondItsScrollback()
{
    QFETCH(int, count);
    QFETCH(int, length);
    ChatLogEdit log;
    // Starts each line with its number and pads it with dots, as in "12....", so that a line's
    // place can be read back from its text.
    const auto line = [length](int number) {
        return QString::number(number).leftJustified(length, u'.');
    };
    for (int i = 0; i < count; ++i)
        log.addLine(line(i));

    const QStringList lines = shownLines(log);
    QCOMPARE(lines.last(), QString()); // the caret's empty line
    // The oldest line left must be a numbered one. If a blank line of the fresh log were still
    // there, this would give 0 and the first comparison below would fail.
    const int first = lines.first().section(u'.', 0, 0).toInt();
    for (int i = 0; i < lines.size() - 1; ++i)
        QCOMPARE(lines.at(i), line(first + i));
    // Nothing is lost at the new end: with ten lines dropped, first is 10, and 10 plus the lines
    // kept makes count.
    QCOMPARE(first + lines.size() - 1, count);
    // Only as many of the oldest lines went as either bound asked for.
    const int characters = log.document()->characterCount();
    // The log must be within both bounds and yet hold as much as they allow. Either it has exactly
    // the greatest number of lines, or one more line of length characters and its break would pass
    // the character bound.
    QVERIFY(lines.size() - 1 <= ChatLogEdit::ScrollbackLines);
    QVERIFY(characters <= ChatLogEdit::ScrollbackCharacters);
    QVERIFY(lines.size() - 1 == ChatLogEdit::ScrollbackLines ||
            characters + length + 1 > ChatLogEdit::ScrollbackCharacters);
}

void TestChat::viewKeepsItsLinesWhileOlderOnesAreDropped()
{
    ChatLogEdit log;
    // A small fixed size makes each 300,000-character line wrap into many rows, so one block fills
    // the view many times over.
    log.resize(397, 93);
    log.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    const int length = 300000;
    const auto add = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            log.addLine(QString::number(i).leftJustified(length, u'.'));
    };
    // Names the line at the top of the view by the number before its first dot, whatever row of
    // the wrapped line is showing.
    const auto topLine = [&] {
        return log.cursorForPosition(QPoint(1, 1)).block().text().section(u'.', 0, 0);
    };
    // Fifty lines with their breaks come to 15,000,050 characters, which is still within the
    // bound, so nothing has been dropped when the reading position is chosen.
    add(0, 50);
    QScrollBar *bar = log.verticalScrollBar();
    bar->setValue(bar->maximum() - 20); // reading the last lines but one
    const QString reading = topLine();
    add(50, 56); // past 16 M characters: the oldest lines go
    QCOMPARE(shownLines(log).first().section(u'.', 0, 0), QStringLiteral("1"));
    // The scroll value may differ after rows vanish above the view; what has to stay is the line
    // being read.
    QCOMPARE(topLine(), reading);

    bar->setValue(0); // reading the oldest line, which goes next
    add(56, 57);
    // The line in view is itself dropped, so there is no place left to keep, and the view goes to
    // the end.
    QCOMPARE(bar->value(), bar->maximum());
}

void TestChat::textWithoutBreakOpportunitiesWrapsAtTheLogsWidth()
{
    ChatLogEdit log;
    log.resize(397, 93);
    log.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    log.addLine(QString(3000, u'x'));
    // The six lines of the fresh log are blocks 0 to 5, so the added text is block 6.
    const QTextBlock block = log.document()->findBlockByNumber(6);
    QCOMPARE(block.text().size(), 3000);
    const QTextLayout *layout = block.layout();
    // The text has no blank to wrap at, so more than one row means it was broken between letters.
    // Each row must then fit the viewport's width.
    QVERIFY(layout->lineCount() > 1);
    for (int i = 0; i < layout->lineCount(); ++i)
        QVERIFY(layout->lineAt(i).naturalTextWidth() <= log.viewport()->width());
}

void TestChat::longTextComesWholeInLinesTheWindowLaysOutAtOnce()
{
    JoinedWindow window;
    QVERIFY(window.join());
    QByteArray text;
    // Four and a half times the length of one line, so at least five lines are needed. The running
    // alphabet makes a lost or misplaced piece show in the comparison.
    for (int i = 0; i < ChatLogEdit::LineBytesAtOnce * 9 / 2; ++i)
        text += char('a' + i % 26);
    window.far->send(text);
    const auto added = [&window] {
        QStringList lines = shownLines(*window.game.ChatLog).mid(freshLines.size());
        lines.removeLast(); // the caret's empty line
        return lines;
    };
    // Waits for the amount of text, not for a number of lines: the bytes may arrive in several
    // chunks, and each chunk starts a line of its own. For the same reason the line count is only
    // checked from below.
    QVERIFY(QTest::qWaitFor([&] { return added().join(QString()).size() >= text.size(); }));
    const QStringList lines = added();
    QCOMPARE(lines.join(QString()).toLatin1(), text);
    QVERIFY(lines.size() >= 5);
    for (const QString &line : lines)
        QVERIFY(line.size() <= ChatLogEdit::LineBytesAtOnce);
}

void TestChat::enterSendsTheLine_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("key");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("left");
    // The columns take plain ints, so modifiers and keys are stored as numbers and turned back
    // into their Qt types in the test.
    const int none = Qt::NoModifier;
    const int ret = Qt::Key_Return;
    QTest::newRow("plain") << "hello" << none << ret << QByteArray("hello") << "";
    QTest::newRow("blanks around are sent") << " hi " << none << ret << QByteArray(" hi ") << "";
    QTest::newRow("Japanese in Shift-JIS")
        << "こんにちは" << none << ret << QByteArray::fromHex("82b182f182c982bf82cd") << "";
    // The ideographic space is a character of its own, bytes 81 40, and is sent. A line of
    // ordinary spaces and tabs is not sent and stays in the input, as a later row shows.
    QTest::newRow("full-width blank is not blank")
        << "\u3000" << none << ret << QByteArray::fromHex("8140") << "";
    // The euro sign has no form in the code page and goes out as a question mark; the letters
    // around it are unaffected.
    QTest::newRow("no code-page form") << "a€b" << none << ret << QByteArray("a?b") << "";
    QTest::newRow("Shift+Enter") << "s" << int(Qt::ShiftModifier) << ret << QByteArray("s") << "";
    QTest::newRow("Ctrl+Enter") << "c" << int(Qt::ControlModifier) << ret << QByteArray("c") << "";
    QTest::newRow("keypad Enter") << "k" << int(Qt::KeypadModifier) << int(Qt::Key_Enter)
                                  << QByteArray("k") << "";
    QTest::newRow("pasted text beyond 32,767 characters, sent whole")
        << QString(70000, u'w') << none << ret << QByteArray(70000, 'w') << "";
    QTest::newRow("empty") << "" << none << ret << QByteArray() << "";
    QTest::newRow("only blanks") << "  \t " << none << ret << QByteArray() << "  \t ";
    // Any other key is plain typing: the "a" lands behind the "x" and nothing is sent.
    QTest::newRow("another key") << "x" << none << int(Qt::Key_A) << QByteArray() << "xa";
}

void TestChat::enterSendsTheLine()
{
    QFETCH(QString, typed);
    QFETCH(int, modifiers);
    QFETCH(int, key);
    QFETCH(QByteArray, wire);
    QFETCH(QString, left);
    JoinedWindow window;
    QVERIFY(window.join());
    window.game.ChatInput->setText(typed);
    window.pressEnter(Qt::KeyboardModifiers(modifiers), Qt::Key(key));
    QCOMPARE(window.game.ChatInput->text(), left);
    // Whatever the key sent arrives ahead of the next text.
    window.game.VardisClient->Socket()->SendText("|");
    // The bar sent after the key makes "nothing was sent" testable without a pause. For the row
    // "empty" the wait is for one byte, and a stray byte would stand before it.
    QVERIFY(window.far->waitFor(wire.size() + 1));
    QCOMPARE(window.far->received(), wire + '|');
    // Nothing shows in the sender's own log until the relay host sends it back.
    QCOMPARE(shownLines(*window.game.ChatLog), freshLines + QStringList{""});
}

void TestChat::heldEnterSendsOnce()
{
    JoinedWindow window;
    QVERIFY(window.join());
    window.game.ChatInput->setText(QStringLiteral("once"));
    for (int i = 0; i < 5; ++i) {
        // The last argument marks a press as a repeat by the keyboard, so the first press is real
        // and the four after it are repeats. The events are built by hand because keyClick adds a
        // release to each press.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), i > 0);
        QApplication::sendEvent(window.game.ChatInput, &press);
    }
    // Whatever the repeats sent arrives ahead of the next text.
    window.game.VardisClient->Socket()->SendText("|");
    QVERIFY(window.far->waitFor(5));
    QCOMPARE(window.far->received(), QByteArray("once|"));
}

void TestChat::enterWithoutConnectionShowsNotConnectedAndKeepsTheLine_data()
{
    QTest::addColumn<QString>("connection");
    QTest::newRow("never joined") << "none";
    QTest::newRow("still connecting") << "connecting";
    QTest::newRow("the host closed it") << "closed";
}

void TestChat::enterWithoutConnectionShowsNotConnectedAndKeepsTheLine()
{
    QFETCH(QString, connection);
    JoinedWindow window;
    // Opens the attempt and goes on without running the loop, so the client has not become active
    // when Enter is pressed.
    if (connection == "connecting") {
        window.game.VardisClient->Port = window.listener.port();
        window.game.VardisClient->Open();
    } else if (connection == "closed") {
        QVERIFY(window.join());
        // Destroying the peer closes its end. The client learns of it only through the loop, hence
        // the wait for it to become inactive.
        window.far.reset();
        QTRY_VERIFY(!window.game.VardisClient->Active());
    }
    ModalAnswerer answerer;
    QString inputWhileShown;
    // Runs while the dialog is up, so the input is read before the dialog is accepted. This shows
    // that the line was never cleared and then restored.
    answerer.then([&](QWidget *modal) {
        inputWhileShown = window.game.ChatInput->text();
        ModalAnswerer::accept()(modal);
    });
    window.game.ChatInput->setText(QStringLiteral("anyone?"));
    window.pressEnter();
    // The dialog has come and gone inside the key press, the line kept all along.
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().title, QStringLiteral("エラー"));
    QCOMPARE(answerer.seen().first().text, QStringLiteral("Socket Error: 10057, Try again."));
    QCOMPARE(inputWhileShown, QStringLiteral("anyone?"));
    QCOMPARE(window.game.ChatInput->text(), QStringLiteral("anyone?"));
    QCOMPARE(shownLines(*window.game.ChatLog), freshLines + QStringList{""});

    if (connection == "connecting") {
        // On loopback the attempt may well succeed while the dialog shows.
        QVERIFY(window.accept(*window.game.VardisClient));
    } else {
        // Held down, the key tells it once: its repeats show nothing.
        for (int i = 1; i < 4; ++i) {
            QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
            QApplication::sendEvent(window.game.ChatInput, &repeat);
        }
        QCOMPARE(answerer.seen().size(), 1);
        QCOMPARE(window.game.ChatInput->text(), QStringLiteral("anyone?"));
        // The same client can join after the failure, and the kept line then needs no retyping.
        QVERIFY(window.join());
    }
    // Once joined, Enter sends the line kept, whole and once.
    window.pressEnter();
    QVERIFY(window.far->waitFor(7));
    QCOMPARE(window.far->received(), QByteArray("anyone?"));
    QVERIFY(window.game.ChatInput->text().isEmpty());
    QCOMPARE(answerer.seen().size(), 1);
}

void TestChat::failedSendThroughEnterShowsTheDialogInsideTheKeyAndKeepsTheLine()
{
    JoinedWindow window;
    ModalAnswerer answerer;
    QVERIFY(window.join());
    // The relay host stopped reading: fill the client's queue close to its bound.
    window.far->setReceiveBuffer(4096);
    TCustomWinSocket *socket = window.game.VardisClient->Socket();
    const QByteArray filler(64 * 1024, 'f');
    int sent = 0;
    // Leaves off once two more fillers could pass the bound. The line below is as long as two
    // fillers, 131,072 bytes, so that send passes it and not one in this loop. The short wait lets
    // the client write out what the system will take.
    for (; sent < 400 && socket->pendingBytes() + 2 * filler.size() <= FlowControl::MaxPendingBytes;
         ++sent) {
        socket->SendText(filler);
        QTest::qWait(1);
    }
    const QString line(2 * filler.size(), u'L');
    QString inputWhileShown;
    int takenByTheHost = 0;
    answerer.then([&](QWidget *modal) {
        inputWhileShown = window.game.ChatInput->text();
        ::ioctl(window.far->descriptor(), FIONREAD, &takenByTheHost);
        ModalAnswerer::accept()(modal);
    });
    window.game.ChatInput->setText(line);
    window.pressEnter();
    // The dialog has come and gone inside the key press.
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().text, QStringLiteral("Socket Error: 10055, Try again."));
    QCOMPARE(window.game.ChatInput->text(), inputWhileShown);
    QVERIFY(!window.game.VardisClient->Active());
    // The line stays, and behind it, whole, every filler the host had not taken all of.
    QVERIFY(inputWhileShown.startsWith(line));
    const QString behind = inputWhileShown.mid(line.size());
    // Each filler put back is preceded by one blank, so it takes 65,537 characters. Comparing with
    // whole repeats rules out a filler that came back cut.
    const qsizetype fillers = behind.size() / (filler.size() + 1);
    QCOMPARE(behind, (QLatin1Char(' ') + QString::fromLatin1(filler)).repeated(fillers));
    QVERIFY(fillers <= sent);
    // Only fillers that arrived completely may be left out. If 40 were sent and 150,000 bytes
    // reached the host, two are complete, so at least 38 must be back in the input.
    QVERIFY(fillers >= sent - takenByTheHost / filler.size());
}

void TestChat::linesTheHostNeverAcknowledgedGoBackWholeAfterTheDraft()
{
    JoinedWindow window;
    ModalAnswerer answerer;
    QVERIFY(window.join());
    // Sends one line as a user would. True means the input was emptied, so the client accepted the
    // line, not that the host has received it.
    const auto enter = [&window](const QString &line) {
        window.game.ChatInput->setText(line);
        window.pressEnter();
        return window.game.ChatInput->text().isEmpty();
    };
    QVERIFY(enter(QStringLiteral("read")));
    // Reads the first line, which is thereby acknowledged and must not return to the input.
    QVERIFY(window.far->waitFor(4));
    // The host reads no more: a line longer than any window it offers is acknowledged in part,
    // the lines behind it not at all.
    const QString longLine(600 * 1024, u'L');
    QVERIFY(enter(longLine));
    QVERIFY(enter(QStringLiteral("second")));
    QVERIFY(enter(QStringLiteral("third")));
    int waiting = 0;
    // Waits until part of the long line has reached the host's system. The next check makes sure
    // the rest has not, so the reset hits a line that is half delivered.
    QTRY_VERIFY(::ioctl(window.far->descriptor(), FIONREAD, &waiting) == 0 && waiting > 0);
    QVERIFY(waiting < longLine.size());

    window.game.ChatInput->setText(QStringLiteral("draft"));
    answerer.then(ModalAnswerer::accept());
    // Resets the connection instead of closing it, so the client reports an error and puts lines
    // back. The draft was typed after the sends, yet has to stay in front of them.
    window.far->reset();
    QTRY_COMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().text, QStringLiteral("Socket Error: 10054, Try again."));
    QVERIFY(!window.game.VardisClient->Active());
    // The lines come back in the order sent, each behind one blank. The long line is whole again
    // although the host already had its beginning.
    const QString putBack = QStringLiteral("draft ") + longLine + QStringLiteral(" second third");
    QCOMPARE(window.game.ChatInput->text(), putBack);

    // Enter, once joined again, sends all of it as one line.
    QVERIFY(window.join());
    window.pressEnter();
    QVERIFY(window.far->waitFor(putBack.size(), 10000));
    QCOMPARE(window.far->received(), putBack.toLatin1());
    QVERIFY(window.game.ChatInput->text().isEmpty());
}

void TestChat::doubleByteCharacterSplitAcrossChunksShowsTheSameInEveryWindow()
{
    const ReservedPort reserved;
    TGame host, alice;
    QVERIFY(hostAndJoin(reserved.port(), host, {&alice}));
    RawPeer speaker;
    QVERIFY(speaker.connectTo(reserved.port()));
    // The three are the host's own client, alice's client and the raw speaker, which can split a
    // character as a window would not.
    QTRY_COMPARE(host.VardisServer->Socket()->ActiveConnections(), 3);

    // "あい" is 82 A0 82 A2; the first chunk ends inside "あ".
    const auto bothShowLines = [&](int count) {
        return shownLines(*host.ChatLog).size() == count &&
               shownLines(*alice.ChatLog).size() == count;
    };
    speaker.send(QByteArray::fromHex("61 82"));
    // Six fresh lines, the new one and the caret's line make eight. Waiting here also keeps the
    // next bytes from joining this chunk, which would heal the split.
    QTRY_VERIFY(bothShowLines(8));
    speaker.send(QByteArray::fromHex("a0 82 a2") + " fine");
    QTRY_VERIFY(bothShowLines(9));
    speaker.send("after");
    QTRY_VERIFY(bothShowLines(10));

    const QStringList shown = shownLines(*host.ChatLog);
    QCOMPARE(shownLines(*alice.ChatLog), shown);
    QVERIFY(shown.at(6).startsWith(u'a'));
    QVERIFY(!shown.at(6).contains(QStringLiteral("あ")));
    // The second chunk begins with the stray A0, and how that shows is left open. The pair 82 A2
    // after it must still be read as a whole character.
    QVERIFY(shown.at(7).endsWith(QStringLiteral("い fine")));
    QCOMPARE(shown.at(8), QStringLiteral("after"));
}

void TestChat::threeWindowsChatThroughOneRelayHost()
{
    const ReservedPort reserved;
    TGame host, alice, bob;
    QVERIFY(hostAndJoin(reserved.port(), host, {&alice, &bob}));
    // The host's own client is one of the three, so the host speaks through the relay just as the
    // others do.
    QTRY_COMPARE(host.VardisServer->Socket()->ActiveConnections(), 3);

    QStringList said;
    const QList<QPair<TGame *, QString>> lines{
        {&alice, "おはよう"}, {&bob, "hi <all>"}, {&host, "ようこそ"}, {&alice, "  again"}};
    for (const auto &[speaker, line] : lines) {
        speaker->ChatInput->setText(line);
        QTest::keyClick(speaker->ChatInput, Qt::Key_Return);
        // Checked before the loop runs again, so the relay cannot have answered yet: the speaker's
        // log must still be without the new line.
        QCOMPARE(shownLines(*speaker->ChatLog), freshLines + said + QStringList{""});
        said.append(line);
        // All three logs take the line before the next one is typed. This fixes the order of the
        // lines and keeps two of them from arriving as one chunk.
        for (TGame *game : {&host, &alice, &bob})
            QTRY_COMPARE(shownLines(*game->ChatLog), freshLines + said + QStringList{""});
    }
}

void TestChat::chunksArrivingBehindTheErrorDialogAreShownBeforeTheConnectionCloses()
{
    JoinedWindow window;
    ModalAnswerer answerer;
    QVERIFY(window.join());
    const auto shows = [&](const QString &line) {
        return shownLines(*window.game.ChatLog).contains(line);
    };
    bool shownDuringTheDialog = false;
    answerer.then([&](QWidget *modal) {
        window.far->send("during the dialog");
        // The loop runs inside the dialog here, so this chunk has to reach the log while the
        // dialog is still open.
        shownDuringTheDialog = QTest::qWaitFor([&] { return shows("during the dialog"); });
        // Waiting, unread, when the dialog closes.
        window.far->send("last words");
        // Holds the loop back until the bytes have reached the client's system. They are then
        // still unread as the dialog closes, and the client has to read them before it shuts the
        // connection.
        QVERIFY(takenByTheOtherEnd(*window.far));
        ModalAnswerer::reject()(modal);
    });
    QVERIFY(window.deliver("before"));

    // The relay host stopped reading: the client's unsent bytes pass their bound.
    window.far->setReceiveBuffer(4096);
    const QByteArray line(64 * 1024, 'x');
    // Ends when the client has closed itself, which happens inside the SendText that passes the
    // bound, after the dialog. The limit of 200 rounds, about 13 million bytes, only keeps a
    // failing run from going on forever.
    for (int i = 0; i < 200 && window.game.VardisClient->Active(); ++i) {
        window.game.VardisClient->Socket()->SendText(line);
        QTest::qWait(1);
    }
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().text, QStringLiteral("Socket Error: 10055, Try again."));
    QVERIFY(shownDuringTheDialog);
    QVERIFY(!window.game.VardisClient->Active());
    const QStringList shown{"before", "during the dialog", "last words", ""};
    QCOMPARE(shownLines(*window.game.ChatLog), freshLines + shown);
}

// Creates the QApplication that widgets need before the tests run. The moc output is included
// below because the class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestChat)
#include "tst_chat.moc"
