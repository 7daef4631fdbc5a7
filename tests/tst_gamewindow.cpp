/*
 * Checks a game window from outside: the places and colours of its components, the focus walk, the
 * chat input and log, resizing, the wording of error boxes and exceptions that leave socket
 * handlers. Nearly every test builds a TGame of its own, so tests share no window, and drives it
 * with simulated keys, clicks, resizes or real loopback sockets. Checks that depend on the event
 * loop use the QTRY macros or qWaitFor functions, since a result may come some turns later. The
 * error tests put their reporter or dialog answerer in place before the failure, then compare what
 * it collected.
 */
#include "applicationerrors.h"
#include "chatinputedit.h"
#include "chatlogedit.h"
#include "clientsocket.h"
#include "dialogs.h"
#include "errorbox.h"
#include "eventguard.h"
#include "fixture.h"
#include "game.h"
#include "serversocket.h"
#include "socketerror.h"
#include "widgetfixture.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <stdexcept>

namespace {

// How the focus comes back to the chat input after leaving it.
enum class FocusBack { Tab, Backtab, OtherWindow, Dialog, Popup, Click };

// One handler run by a socket component of the window made to throw, and brought to run.
using ThrowFromSocketHandler = void (*)(TGame &game, RawListener &listener,
                                        std::unique_ptr<RawPeer> &peer);

// The socket handlers under test share this one throw, so a single expected text, "thrown by a
// handler", serves each row of the table.
[[noreturn]] void throwFromHandler()
{
    throw std::runtime_error("thrown by a handler");
}

} // namespace

// Lets QVariant carry the function pointer, which addColumn and QFETCH need. It has to stand at
// global scope and before the first use of the type as a column.
Q_DECLARE_METATYPE(ThrowFromSocketHandler)

class TestGameWindow : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs a slot once for each row that the slot of the same name plus _data adds, so the
    // two names must be changed together.
    void componentsStandAtTheirPlaces_data();
    void componentsStandAtTheirPlaces();
    void renderedTableShowsTheLayout();
    void focusStartsInChatInputAndTabCyclesTheThreeTabStops();
    void chatInputSelectsItsTextOnlyOnTheFocusWalk_data();
    void chatInputSelectsItsTextOnlyOnTheFocusWalk();
    void chatLogStartsWithSixLinesAndCaretOnTheSeventh();
    void resizingMovesNothingAndScrollsBelowTableSize();
    void fullStopRule_data();
    void fullStopRule();
    void applicationTitleFromProgramName_data();
    void applicationTitleFromProgramName();
    void escapedErrorShowsInApplicationErrorBox();
    void escapeFromSocketHandlerIsReportedAsTheWindows_data();
    void escapeFromSocketHandlerIsReportedAsTheWindows();
    void closingTheWindowEndsTheLoopWithZero();
};

// The numbers are x, y, width and height. They belong together: Player4 ends at 530 + 260 = 790
// and ChatPanel at 432 + 141 = 573, the table size that the resizing test expects.
void TestGameWindow::componentsStandAtTheirPlaces_data()
{
    // Places in the window's client area, nested components included.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("place");
    QTest::newRow("ChatPanel") << "ChatPanel" << QRect(4, 432, 417, 141);
    QTest::newRow("ChatLogPanel") << "ChatLogPanel" << QRect(6, 440, 409, 101);
    QTest::newRow("ChatLog") << "ChatLog" << QRect(10, 444, 397, 93);
    QTest::newRow("ChatInputFrame") << "ChatInputFrame" << QRect(6, 542, 409, 29);
    QTest::newRow("ChatInputPanel") << "ChatInputPanel" << QRect(8, 544, 405, 25);
    QTest::newRow("ChatInput") << "ChatInput" << QRect(12, 549, 397, 16);
    QTest::newRow("ServerBtn") << "ServerBtn" << QRect(8, 8, 75, 25);
    QTest::newRow("ClientBtn") << "ClientBtn" << QRect(8, 36, 75, 25);
    QTest::newRow("Player1") << "Player1" << QRect(530, 4, 260, 140);
    QTest::newRow("Player2") << "Player2" << QRect(530, 146, 260, 140);
    QTest::newRow("Player3") << "Player3" << QRect(530, 288, 260, 140);
    QTest::newRow("Player4") << "Player4" << QRect(530, 430, 260, 140);
    // The two maps cross and share a centre: 69 + 394 / 2 = 266 and 98 + 240 / 2 = 218 here, 126 +
    // 280 / 2 = 266 and 8 + 420 / 2 = 218 for MAP2. The colour test samples that point.
    QTest::newRow("MAP1") << "MAP1" << QRect(69, 98, 394, 240);
    QTest::newRow("MAP2") << "MAP2" << QRect(126, 8, 280, 420);
    QTest::newRow("Panel1") << "Panel1" << QRect(424, 440, 100, 130);
}

void TestGameWindow::componentsStandAtTheirPlaces()
{
    QFETCH(QString, name);
    QFETCH(QRect, place);
    TGame game;
    QWidget *table = game.findChild<QWidget *>(QStringLiteral("Table"));
    auto *widget = game.findChild<QWidget *>(name);
    QVERIFY(table && widget);
    // geometry() would be relative to the direct parent, so a nested component such as ChatInput
    // is mapped up to the table before comparing.
    QCOMPARE(QRect(widget->mapTo(table, QPoint(0, 0)), widget->size()), place);
}

void TestGameWindow::renderedTableShowsTheLayout()
{
    TGame game;
    game.show();
    QVERIFY(QTest::qWaitForWindowExposed(&game));
    const QImage picture = game.findChild<QWidget *>(QStringLiteral("Table"))->grab().toImage();
    // The mask drops the alpha byte, so the expected values are plain 0xRRGGBB.
    const auto colourAt = [&](int x, int y) { return picture.pixelColor(x, y).rgb() & 0xffffff; };

    QCOMPARE(colourAt(480, 20), 0x000000u);   // uncovered table
    // ChatLogPanel covers rows 440 to 540 and ChatInputFrame starts at 542, which leaves row 541
    // alone between them.
    QCOMPARE(colourAt(100, 541), 0x000000u);  // line between log and input frame
    QCOMPARE(colourAt(600, 70), 0xa0a0a4u);   // a player area
    QCOMPARE(colourAt(66, 218), 0x000000u);   // left of MAP1
    // MAP2 covers columns 126 to 405, so MAP1 shows only in columns 69 to 125 and 406 to 462. The
    // samples at 97 and 435 lie about the middle of each strip.
    QCOMPARE(colourAt(97, 218), 0xffffffu);   // MAP1's left strip
    QCOMPARE(colourAt(435, 218), 0xffffffu);  // MAP1's right strip
    QCOMPARE(colourAt(266, 30), 0xffffffu);   // MAP2, above MAP1's top edge
    QCOMPARE(colourAt(266, 218), 0xffffffu);  // the shared centre
    QVERIFY(colourAt(126, 218) != 0xffffffu); // MAP2's sunken edge over MAP1
    QCOMPARE(colourAt(6, 556), 0xa5a5fcu);    // the light-blue frame, 2 px wide
    QCOMPARE(colourAt(7, 556), 0xa5a5fcu);
    QCOMPARE(colourAt(8, 556), 0x3c3c3cu); // and the dark input panel inside it
    // The frame's top edge is rows 542 and 543, as the input panel starts at 544.
    QCOMPARE(colourAt(200, 543), 0xa5a5fcu);
    QCOMPARE(colourAt(100, 480), 0x3c3c3cu); // the chat log

    // The dice panel's caption is drawn in its middle as glyphs.
    const QRgb face = picture.pixelColor(430, 450).rgb() & 0xffffff;
    // Panel1 spans x 424 to 523 and y 440 to 569, so its middle row is about 505. The loop counts
    // pixels unlike the face colour in rows 495 to 514, staying 6 px inside the left and right
    // edges so that a border is not taken for ink.
    int inked = 0;
    for (int y = 495; y < 515; ++y) {
        for (int x = 430; x < 518; ++x)
            inked += (picture.pixelColor(x, y).rgb() & 0xffffff) != face;
    }
    // A count well above zero is asked for instead of an exact picture, because glyph shapes
    // depend on the fonts installed. The count is printed on failure.
    QVERIFY2(inked > 40, qPrintable(QString::number(inked)));
}

void TestGameWindow::focusStartsInChatInputAndTabCyclesTheThreeTabStops()
{
    TGame game;
    game.show();
    game.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&game));
    QCOMPARE(QApplication::focusWidget(), game.ChatInput);

    // The keys go to whatever has the focus, not to ChatInput by name, so the text arriving there
    // shows that typing works without a click.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("hi"));
    QCOMPARE(game.ChatInput->text(), QStringLiteral("hi"));

    // The walk starts in ChatInput, and the fourth step goes on to ServerBtn again to prove that
    // it wraps.
    const QList<QWidget *> forward{game.ServerBtn, game.ClientBtn, game.ChatInput, game.ServerBtn};
    for (QWidget *expected : forward) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), expected);
    }
    // This goes on from ServerBtn, where the forward walk ended, so the first step back must wrap
    // to ChatInput.
    const QList<QWidget *> backward{game.ChatInput, game.ClientBtn, game.ServerBtn};
    for (QWidget *expected : backward) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), expected);
    }
}

void TestGameWindow::chatInputSelectsItsTextOnlyOnTheFocusWalk_data()
{
    QTest::addColumn<int>("way");
    // One typed X tells the three states apart: it replaces a selected text (X), follows a caret
    // left at the end (draftX), or goes in where the click put the caret (Xdraft).
    QTest::addColumn<QString>("afterX");
    QTest::newRow("Tab") << int(FocusBack::Tab) << "X";
    QTest::newRow("Shift+Tab") << int(FocusBack::Backtab) << "X";
    QTest::newRow("another window, then back") << int(FocusBack::OtherWindow) << "draftX";
    QTest::newRow("a dialog closed") << int(FocusBack::Dialog) << "draftX";
    QTest::newRow("a popup closed") << int(FocusBack::Popup) << "draftX";
    QTest::newRow("a click") << int(FocusBack::Click) << "Xdraft";
}

void TestGameWindow::chatInputSelectsItsTextOnlyOnTheFocusWalk()
{
    QFETCH(int, way);
    QFETCH(QString, afterX);
    TGame game;
    game.show();
    game.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&game));
    // At start the focus walk's first stop takes the focus with its text selected.
    QCOMPARE(QApplication::focusWidget(), game.ChatInput);
    // Typing leaves the caret behind the last letter with nothing selected, so a selection found
    // later can only come from the way the focus returned.
    QTest::keyClicks(game.ChatInput, QStringLiteral("draft"));

    if (way == int(FocusBack::Tab)) {
        // Three presses go once round the three tab stops and end in ChatInput again. Each key is
        // sent to the widget that should hold the focus by then.
        QTest::keyClick(game.ChatInput, Qt::Key_Tab);
        QTest::keyClick(game.ServerBtn, Qt::Key_Tab);
        QTest::keyClick(game.ClientBtn, Qt::Key_Tab);
    } else if (way == int(FocusBack::Backtab)) {
        QTest::keyClick(game.ChatInput, Qt::Key_Backtab, Qt::ShiftModifier);
        QTest::keyClick(game.ClientBtn, Qt::Key_Backtab, Qt::ShiftModifier);
        QTest::keyClick(game.ServerBtn, Qt::Key_Backtab, Qt::ShiftModifier);
    } else if (way == int(FocusBack::OtherWindow)) {
        // The other window lives only in this block, so activation is handed back to the game
        // before it is destroyed.
        QWidget other;
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        game.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&game));
    } else if (way == int(FocusBack::Dialog)) {
        // The answerer must exist before the dialog is shown. Its record of one box proves that a
        // dialog really came between.
        ModalAnswerer answerer;
        showErrorDialog(QStringLiteral("Socket Error: 10054, Try again."));
        QCOMPARE(answerer.seen().size(), 1);
        // The window manager hands activation back; the offscreen platform leaves that to us.
        game.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&game));
    } else if (way == int(FocusBack::Popup)) {
        QMenu menu(&game);
        menu.addAction(QStringLiteral("item"));
        menu.popup(game.mapToGlobal(QPoint(10, 10)));
        QVERIFY(QTest::qWaitForWindowExposed(&menu));
        menu.close();
    } else if (way == int(FocusBack::Click)) {
        // The focus is moved away first, otherwise the click would land in an input that already
        // has it. The point is 1 px from the left edge and halfway down the 16 px high input,
        // which puts the caret before the d.
        game.ServerBtn->setFocus(Qt::TabFocusReason);
        QTest::mouseClick(game.ChatInput, Qt::LeftButton, {}, QPoint(1, 8));
    }
    // X must not be typed before the focus is back, and that may take some turns of the loop.
    QTRY_COMPARE(QApplication::focusWidget(), game.ChatInput);
    QTest::keyClicks(game.ChatInput, QStringLiteral("X"));
    QCOMPARE(game.ChatInput->text(), afterX);
}

void TestGameWindow::chatLogStartsWithSixLinesAndCaretOnTheSeventh()
{
    TGame game;
    // Six lines each end in a break, the third holding a single space, so an empty seventh
    // follows. Blocks count from 0, which makes the caret's block 6.
    const QStringList expected{"", "", " ", "", "", "", ""};
    QCOMPARE(shownLines(*game.ChatLog), expected);
    QCOMPARE(game.ChatLog->textCursor().blockNumber(), 6);
    // Click focus alone keeps the log out of the Tab order, on which the three-stop walk relies,
    // while it stays editable.
    QCOMPARE(game.ChatLog->focusPolicy(), Qt::ClickFocus);
    QVERIFY(!game.ChatLog->isReadOnly());
}

void TestGameWindow::resizingMovesNothingAndScrollsBelowTableSize()
{
    TGame game;
    game.show();
    QVERIFY(QTest::qWaitForWindowExposed(&game));
    auto *area = game.findChild<QScrollArea *>();
    // Taken before the first resize, so both the larger and the smaller window are held against
    // the starting place.
    const QRect mapPlace = game.MAP2->geometry();
    QTRY_VERIFY(!area->horizontalScrollBar()->isVisible());
    QVERIFY(!area->verticalScrollBar()->isVisible());

    // Larger than the table in both directions: the table must keep its size and not stretch with
    // the window.
    game.resize(1000, 800);
    QTRY_COMPARE(game.findChild<QWidget *>(QStringLiteral("Table"))->size(), QSize(790, 573));
    QCOMPARE(game.MAP2->geometry(), mapPlace);

    // Smaller than 790 by 573 in both directions, so both scroll bars are needed.
    game.resize(600, 400);
    QTRY_VERIFY(area->horizontalScrollBar()->isVisible());
    QVERIFY(area->verticalScrollBar()->isVisible());
    QCOMPARE(game.MAP2->geometry(), mapPlace);
}

// The rows fix the rule by the last character: a letter, a digit, a closing square bracket or a
// Japanese character gets a stop, while a full stop, parenthesis, quote or minus does not. An
// empty text stays empty.
void TestGameWindow::fullStopRule_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("letter") << "bad"
                            << "bad.";
    QTest::newRow("digit") << "code 10048"
                           << "code 10048.";
    QTest::newRow("full stop") << "done."
                               << "done.";
    QTest::newRow("parenthesis") << "(x)"
                                 << "(x)";
    QTest::newRow("bracket") << "[API 'bind']"
                             << "[API 'bind'].";
    QTest::newRow("quote") << "'bind'"
                           << "'bind'";
    QTest::newRow("minus") << "a-"
                           << "a-";
    QTest::newRow("double-byte") << "ソケットが作成できません"
                                 << "ソケットが作成できません.";
}

void TestGameWindow::fullStopRule()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(withFullStop(message), shown);
}

// The directory goes, then everything from the first dot of the file name. The first letter keeps
// its case and the rest becomes small: VARDIS.EXE gives Vardis, but vardis stays vardis.
void TestGameWindow::applicationTitleFromProgramName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "/usr/bin/vardis"
                           << "vardis";
    QTest::newRow("upper") << "/opt/VARDIS.EXE"
                           << "Vardis";
    QTest::newRow("dotted") << "./Vardis.test.bin"
                            << "Vardis";
}

void TestGameWindow::applicationTitleFromProgramName()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(applicationTitle(path), title);
}

void TestGameWindow::escapedErrorShowsInApplicationErrorBox()
{
    // The box is expected to carry the application name as its title, so the name is set here and
    // not left to the test program's own.
    QApplication::setApplicationName(QStringLiteral("vardis"));
    const ErrorReporterScope boxes(showApplicationErrorBox);
    ModalAnswerer answerer;
    runGuarded(reportApplicationError,
               [] { throw ESocketError(QStringLiteral("ソケットが作成できません")); });
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().title, QStringLiteral("vardis"));
    // The thrown text has no stop at its end; the box shows it with one, as the double-byte row of
    // the full stop rule has it.
    QCOMPARE(answerer.seen().first().text, QStringLiteral("ソケットが作成できません."));
}

// Each row's lambda captures nothing, so it converts to the plain function pointer. The cast is
// spelled out because the column's type must match exactly.
void TestGameWindow::escapeFromSocketHandlerIsReportedAsTheWindows_data()
{
    QTest::addColumn<ThrowFromSocketHandler>("throwFrom");
    QTest::newRow("lookup result")
        << ThrowFromSocketHandler([](TGame &game, RawListener &, std::unique_ptr<RawPeer> &) {
               game.VardisClient->OnError = [](TCustomWinSocket *, ErrorEvent, int &) {
                   throwFromHandler();
               };
               // Rejected by the resolver itself: no name server is asked.
               game.VardisClient->Host = QStringLiteral("a..b");
               game.VardisClient->Open();
           });
    QTest::newRow("client read") << ThrowFromSocketHandler(
        [](TGame &game, RawListener &listener, std::unique_ptr<RawPeer> &peer) {
            game.VardisClient->OnRead = [](TCustomWinSocket *socket) {
                // The byte is taken before the throw. Left in the socket, it would keep it
                // readable and the handler could be called again.
                socket->ReceiveText();
                throwFromHandler();
            };
            game.VardisClient->Port = listener.port();
            game.VardisClient->Open();
            // The accepted end goes into the caller's pointer, so the connection outlives this
            // lambda and is still open while the test waits for the report.
            peer = listener.accept();
            QVERIFY(peer);
            QTRY_VERIFY(game.VardisClient->Active());
            peer->send("x");
        });
    QTest::newRow("accept") << ThrowFromSocketHandler(
        [](TGame &game, RawListener &, std::unique_ptr<RawPeer> &peer) {
            game.VardisServer->Socket()->OnClientConnect = [](TCustomWinSocket *) {
                throwFromHandler();
            };
            // Port 0 lets the system pick a free port, so runs side by side do not collide. The
            // real number is read back after Open().
            game.VardisServer->Port = 0;
            game.VardisServer->Open();
            peer = std::make_unique<RawPeer>();
            QVERIFY(peer->connectTo(game.VardisServer->Socket()->localPort()));
        });
}

void TestGameWindow::escapeFromSocketHandlerIsReportedAsTheWindows()
{
    QFETCH(ThrowFromSocketHandler, throwFrom);
    // Declared before the game and so destroyed after it: errors reported while the window is torn
    // down still find the collector.
    ReportedErrors errors;
    TGame game;
    RawListener listener;
    std::unique_ptr<RawPeer> peer;
    throwFrom(game, listener, peer);
    // A QVERIFY that fails inside the row's lambda returns from the lambda only, so the failure
    // has to be looked for here.
    if (QTest::currentTestFailed())
        return;
    // The handlers may run from the event loop after throwFrom has returned, hence the wait. The
    // whole list is compared, so an additional message from another error would not match.
    QTRY_COMPARE(errors.messages, QStringList{QStringLiteral("thrown by a handler")});
}

void TestGameWindow::closingTheWindowEndsTheLoopWithZero()
{
    TGame game;
    game.show();
    QVERIFY(QTest::qWaitForWindowExposed(&game));
    // The zero timer fires once exec() turns the loop, so the close happens inside it. Qt quits
    // when the last visible window closes, so no other window may be open here.
    QTimer::singleShot(0, &game, &QWidget::close);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!game.isVisible());
}

// Widgets need a QApplication, which this macro creates before it runs the tests.
QTEST_MAIN(TestGameWindow)
#include "tst_gamewindow.moc"
