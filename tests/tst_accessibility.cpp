/*
 * Checks what a screen reader would learn from the game window: chat lines, role changes, joins
 * and a closing host as notifications, and the chat input through its accessible text interface.
 * Each test shows a window and waits until it is exposed. The notification tests then act on its
 * log or buttons and compare the whole list of announcements found among the window's children, so
 * an extra, missing or reordered one fails. The network cases run on loopback, against the
 * window's own server or a raw listener standing in for a host.
 */
#include "chatannouncer.h"
#include "chatinputedit.h"
#include "chatlogedit.h"
#include "fixture.h"
#include "game.h"
#include "serversocket.h"
#include "clientsocket.h"
#include "widgetfixture.h"

#include <QAccessible>
#include <QApplication>
#include <QPushButton>
#include <QTest>

namespace {

// What the window shows assistive technology as notifications, oldest first. The offscreen
// platform has no accessibility bridge to send them through, so they are read off the window.
QStringList notified(const TGame &game)
{
    QStringList names;
    // Only direct children of the window count, so an announcement parented deeper would go unseen
    // here.
    const auto shown = game.findChildren<QWidget *>(
        QString::fromLatin1(ChatAnnouncer::AnnouncementName), Qt::FindDirectChildrenOnly);
    for (QWidget *announcement : shown) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(announcement);
        // The null check has to come before the role is asked for. A hidden or wrongly typed
        // announcement replaces the whole result by a text no test expects, so the comparison
        // fails and shows why.
        if (!announcement->isVisible() || !accessible ||
            accessible->role() != QAccessible::Notification)
            return {u"not a shown notification"_qs};
        names.append(accessible->text(QAccessible::Name));
    }
    return names;
}

} // namespace

// What assistive technology is told and reads: the notifications of the chat and of the
// caption, and the chat input's text.
class TestAccessibility : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with its rows by the _data suffix: rename both together, or QFETCH
    // finds no columns.
    void logLinesAreToldAndAFloodIsCounted_data();
    void logLinesAreToldAndAFloodIsCounted();
    void theRoleTakenIsToldOnce();
    void aJoinAndTheHostClosingAreTold_data();
    void aJoinAndTheHostClosingAreTold();
    void chatInputReportsItsTextAsOneAttributeRun_data();
    void chatInputReportsItsTextAsOneAttributeRun();
};

void TestAccessibility::logLinesAreToldAndAFloodIsCounted_data()
{
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QStringList>("told");

    QTest::newRow("a few lines, each told") << QStringList{u"a"_qs, u"日本語"_qs, u"c"_qs}
                                            << QStringList{u"a"_qs, u"日本語"_qs, u"c"_qs};
    // Three lines are told at once and the fourth is held. A single held line is told by its own
    // text, not as a count.
    QTest::newRow("one more, held to the second's end, is told as itself")
        << QStringList{u"a"_qs, u"b"_qs, u"c"_qs, u"d"_qs}
        << QStringList{u"a"_qs, u"b"_qs, u"c"_qs, u"d"_qs};
    // CR LF, a lone CR and a lone LF each end one line, so this chunk makes five: three told, two
    // counted.
    QTest::newRow("the lines of one chunk count one by one")
        << QStringList{u"1\r\n2\r3\n4\n5"_qs}
        << QStringList{u"1"_qs, u"2"_qs, u"3"_qs, u"2 new lines"_qs};
    // Blank lines don't use up the three immediate places either, or b would be held.
    QTest::newRow("blank lines are not told")
        << QStringList{u"a"_qs, u" "_qs, u"\n\n"_qs, u"b"_qs} << QStringList{u"a"_qs, u"b"_qs};
    QStringList hundred;
    for (int i = 0; i < 100; ++i)
        hundred.append(QString::number(i));
    QTest::newRow("a hundred lines")
        << hundred << QStringList{u"0"_qs, u"1"_qs, u"2"_qs, u"97 new lines"_qs};
    // The counts in the rows below are literals that hold only while this is 1000: three times as
    // many characters, less those spoken, leave 2,000.
    const int spoken = ChatAnnouncer::SpokenCharacters;
    // 399 times five characters plus a last word make 1999. The cut falls after 999, at the end of
    // the 200th word, and the blank behind it counts among the 1,000 left.
    QTest::newRow("a long line is cut at a word's end, saying how much is left")
        << QStringList{u"word "_qs.repeated(2 * spoken / 5 - 1) + u"word"_qs}
        << QStringList{u"word "_qs.repeated(spoken / 5 - 1) +
                       u"word … and 1,000 more characters"_qs};
    QTest::newRow("a long line without blanks is cut where it must")
        << QStringList{QString(spoken * 3, u'x')}
        << QStringList{QString(spoken, u'x') + u" … and 2,000 more characters"_qs};
    // Lengths are in UTF-16 units, two for each clef: 1 + 2000 = 2001. A cut at 1000 would split
    // the 500th pair, so 999 units are spoken and 1,002 remain.
    QTest::newRow("nor between the halves of a character")
        << QStringList{u"x"_qs + u"𝄞"_qs.repeated(spoken)}
        << QStringList{u"x"_qs + u"𝄞"_qs.repeated(spoken / 2 - 1) +
                       u" … and 1,002 more characters"_qs};
    QTest::newRow("a line as long as can be said is said whole")
        << QStringList{QString(spoken, u'x')} << QStringList{QString(spoken, u'x')};
}

void TestAccessibility::logLinesAreToldAndAFloodIsCounted()
{
    QFETCH(QStringList, chunks);
    QFETCH(QStringList, told);
    TGame game;
    game.show();
    QVERIFY(QTest::qWaitForWindowExposed(&game));
    // The chunks go in back to back, with no wait between them, so that they fall into one burst.
    for (const QString &chunk : chunks)
        game.ChatLog->addLine(chunk);
    // The held lines are told a second after the first.
    QTRY_COMPARE_WITH_TIMEOUT(notified(game), told, 5000);
}

void TestAccessibility::theRoleTakenIsToldOnce()
{
    // Declared before the window, so the port stays reserved until the window and its sockets are
    // gone.
    ReservedPort reserved;
    TGame game;
    // Server and client get the same port because the hosting window also joins its own chat,
    // which the wait for an active client below relies on.
    game.VardisServer->Port = reserved.port();
    game.VardisClient->Port = reserved.port();
    game.show();
    QVERIFY(QTest::qWaitForWindowExposed(&game));
    QCOMPARE(notified(game), QStringList());
    game.ServerBtn->click();
    // Compared without waiting: the new caption must be told by the time the click returns.
    QCOMPARE(notified(game), QStringList{u"Vardis - Server"_qs});
    // Pressed again while hosting: nothing changes, nothing is told.
    QTRY_VERIFY(game.VardisClient->Active());
    game.ServerBtn->click();
    QCOMPARE(notified(game), QStringList{u"Vardis - Server"_qs});
}

void TestAccessibility::aJoinAndTheHostClosingAreTold_data()
{
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QStringList>("toldAtTheEnd");
    // A reset is the error dialog's to tell, which a screen reader reads as it shows.
    QTest::newRow("the host closes") << false << QStringList{u"The host closed the chat."_qs};
    // Nothing is added to the list after a reset, so the expected end is the same as the state
    // after joining.
    QTest::newRow("the host resets") << true << QStringList{};
}

void TestAccessibility::aJoinAndTheHostClosingAreTold()
{
    QFETCH(bool, reset);
    QFETCH(QStringList, toldAtTheEnd);
    TGame game;
    game.show();
    QVERIFY(QTest::qWaitForWindowExposed(&game));
    StandInHost host;
    game.VardisClient->Port = host.listener.port();
    ModalAnswerer answerer;
    // Queued before the click, since the address prompt it opens needs its answer ready.
    answerer.then(ModalAnswerer::typeAndAccept(u"127.0.0.1"_qs));
    game.ClientBtn->click();
    QVERIFY(host.accept(*game.VardisClient));
    const QStringList joined{u"Vardis - Client"_qs, u"Joined 127.0.0.1."_qs};
    QTRY_COMPARE(notified(game), joined);
    if (reset) {
        answerer.then(ModalAnswerer::accept());
        // Calls the peer's own reset, which aborts the connection. The count of two dialogs is the
        // address prompt plus the error.
        host.far->reset();
        QTRY_COMPARE(answerer.seen().size(), 2);
    } else {
        // Resets the smart pointer, not the connection: destroying the peer ends the stream in an
        // orderly way.
        host.far.reset();
    }
    // Needed before the last comparison: after a reset the expected list already matches while the
    // client is still connected, so it would pass too early.
    QTRY_VERIFY(!game.VardisClient->Active());
    QTRY_COMPARE(notified(game), joined + toldAtTheEnd);
}

void TestAccessibility::chatInputReportsItsTextAsOneAttributeRun_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("latin") << u"hello"_qs;
    QTest::newRow("japanese") << u"こんにちは"_qs;
    // The shortest run: offset 0 must yield 0 to 1, where an end one short would leave it empty.
    QTest::newRow("one letter") << u"h"_qs;
}

void TestAccessibility::chatInputReportsItsTextAsOneAttributeRun()
{
    QFETCH(QString, text);
    TGame game;
    game.show();
    QVERIFY(QTest::qWaitForWindowExposed(&game));
    game.ChatInput->setText(text);
    game.ChatInput->selectAll();
    QAccessibleInterface *input = QAccessible::queryAccessibleInterface(game.ChatInput);
    QVERIFY(input);
    QCOMPARE(input->role(), QAccessible::EditableText);
    QCOMPARE(input->text(QAccessible::Name), u"Chat input"_qs);
    QAccessibleTextInterface *readable = input->textInterface();
    QVERIFY(readable);
    QCOMPARE(readable->characterCount(), text.size());
    int start = -1;
    int end = -1;
    // Everything is selected, so reading back the reported range must return the full text.
    readable->selection(0, &start, &end);
    QCOMPARE(readable->text(start, end), text);
    // A reader walks the runs from offset to offset: each must hold its offset, or the walk
    // ends a character short.
    for (int offset = 0; offset < text.size(); ++offset) {
        readable->attributes(offset, &start, &end);
        // The end is exclusive: for hello, offset 4 needs a run ending at 5.
        QVERIFY2(start <= offset && offset < end, qPrintable(QString::number(offset)));
        QCOMPARE(readable->text(start, end), text);
    }
}

// The moc include after this is needed because the Q_OBJECT class is declared in a source file
// rather than a header.
QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
