/*
 * Feeds a RelayHostList made-up responder answers and compares the rows it then shows. Answers go
 * in through setHost, removeHost and clear, and results come out only through rowCount and the
 * data roles of each index. In the two table-driven tests, the slot ending in _data fills a table
 * and Qt Test runs its namesake once per table row, with a fresh list each time. One table covers
 * how answers merge, the other what a hostile or odd name may do to a row's text.
 */
#include "relayhostlist.h"

#include "announcedname.h"

#include <QAbstractItemModelTester>
#include <QTest>

// The list the host prompt shows, as the responder's answers come: one row per name and
// address, IPv4 where a host has it, sorted by name.
class TestRelayHostList : public QObject
{
    Q_OBJECT

private slots:
    void merge_data();
    void merge();
    void rowGivesItsAddress();
    void rowCannotLie_data();
    void rowCannotLie();
    void sameNameOnTwoAddressesShowsBoth();
};

void TestRelayHostList::merge_data()
{
    // Each step: "+KEY NAME ADDRESS" (an answer), "-KEY" (it went away) or "clear" (the
    // responder went away).
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("nothing found") << QStringList{} << QStringList{};
    QTest::newRow("a host appears")
        << QStringList{"+a alpha 192.168.1.37"} << QStringList{"alpha (192.168.1.37)"};
    // beta arrives first, so the expected order cannot come from arrival.
    QTest::newRow("a second one, sorted by name")
        << QStringList{"+b beta 192.168.1.40", "+a Alpha 192.168.1.37"}
        << QStringList{"Alpha (192.168.1.37)", "beta (192.168.1.40)"};
    QTest::newRow("one goes away")
        << QStringList{"+a alpha 192.168.1.37", "+b beta 192.168.1.40", "-a"}
        << QStringList{"beta (192.168.1.40)"};
    QTest::newRow("the last goes away")
        << QStringList{"+a alpha 192.168.1.37", "-a"} << QStringList{};
    QTest::newRow("same name on two addresses, in address order")
        << QStringList{"+a alpha 192.168.1.100", "+b alpha 192.168.1.9"}
        << QStringList{"alpha (192.168.1.9)", "alpha (192.168.1.100)"};
    // The keys differ, so rows merge on name and address, not on key.
    QTest::newRow("same host seen twice is one row")
        << QStringList{"+eth alpha 192.168.1.37", "+wifi alpha 192.168.1.37"}
        << QStringList{"alpha (192.168.1.37)"};
    // Removing one key takes away only its own answer; the row has to outlive it while "wifi"
    // still gives the same address.
    QTest::newRow("same host seen twice stays while one is left")
        << QStringList{"+eth alpha 192.168.1.37", "+wifi alpha 192.168.1.37", "-eth"}
        << QStringList{"alpha (192.168.1.37)"};
    QTest::newRow("IPv6-only hosts")
        << QStringList{"+a alpha fe80::1%lo", "+b beta 2001:db8::5"}
        << QStringList{"alpha (fe80::1%lo)", "beta (2001:db8::5)"};
    QTest::newRow("a link-local address without its interface")
        << QStringList{"+a alpha fe80::1"} << QStringList{};
    QTest::newRow("IPv6 loopback") << QStringList{"+a alpha ::1"} << QStringList{};
    QTest::newRow("an IPv6 answer beside an IPv4 one")
        << QStringList{"+v4 alpha 192.168.1.37", "+v6 alpha fe80::1%lo"}
        << QStringList{"alpha (192.168.1.37)"};
    // Reverse arrival of the case above: the IPv6 row is already shown and has to give way.
    QTest::newRow("an IPv4 answer after an IPv6 one replaces it")
        << QStringList{"+v6 alpha 2001:db8::5", "+v4 alpha 192.168.1.37"}
        << QStringList{"alpha (192.168.1.37)"};
    // No new IPv6 answer follows "-v4", so the hidden one must be kept while IPv4 is preferred,
    // not thrown away.
    QTest::newRow("the IPv6 answer shows again when the IPv4 one goes")
        << QStringList{"+v4 alpha 192.168.1.37", "+v6 alpha 2001:db8::5", "-v4"}
        << QStringList{"alpha (2001:db8::5)"};
    QTest::newRow("IPv4 preferred for one host only")
        << QStringList{"+v4 alpha 192.168.1.37", "+v6 alpha 2001:db8::5", "+b beta 2001:db8::6"}
        << QStringList{"alpha (192.168.1.37)", "beta (2001:db8::6)"};
    QTest::newRow("an address that changes")
        << QStringList{"+a alpha 192.168.1.37", "+a alpha 192.168.1.38"}
        << QStringList{"alpha (192.168.1.38)"};
    // The key's old IPv4 answer has to be forgotten; if it still counted, it would hide the new
    // IPv6 one.
    QTest::newRow("an address that changes to IPv6 only")
        << QStringList{"+a alpha 192.168.1.37", "+a alpha fe80::1%lo"}
        << QStringList{"alpha (fe80::1%lo)"};
    QTest::newRow("a name that changes")
        << QStringList{"+a alpha 192.168.1.37", "+a gamma 192.168.1.37"}
        << QStringList{"gamma (192.168.1.37)"};
    QTest::newRow("the same answer twice")
        << QStringList{"+a alpha 10.0.0.1", "+a alpha 10.0.0.1"} << QStringList{"alpha (10.0.0.1)"};
    QTest::newRow("a removal of what was never there")
        << QStringList{"+a alpha 10.0.0.1", "-z"} << QStringList{"alpha (10.0.0.1)"};
    // "10.0.0" has only three parts. Parsers in the style of inet_aton accept such short forms,
    // but here it must give no row.
    QTest::newRow("not an address at all")
        << QStringList{"+a alpha 10.0.0", "+b beta host.local"} << QStringList{};
    QTest::newRow("the responder goes away, then comes back")
        << QStringList{"+a alpha 10.0.0.1", "+b beta 10.0.0.2", "clear", "+b beta 10.0.0.2"}
        << QStringList{"beta (10.0.0.2)"};
}

void TestRelayHostList::merge()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, rows);
    // Declared before the tester that watches it, so that it is destroyed after it.
    RelayHostList hosts;
    // Checks every change is told to views as it is made: a view keeps its current row.
    QAbstractItemModelTester tester(&hosts, QAbstractItemModelTester::FailureReportingMode::QtTest);
    for (const QString &step : steps) {
        const QStringList words = step.mid(1).split(u' ');
        if (step == QLatin1String("clear"))
            hosts.clear();
        else if (step.startsWith(u'+'))
            hosts.setHost(words[0], words[1], words[2]);
        else
            hosts.removeHost(words[0]);
    }
    // Read through the accessible text, because the display text also carries invisible isolate
    // characters around the name.
    QStringList shown;
    for (int row = 0; row < hosts.rowCount(); ++row)
        shown.append(hosts.index(row).data(Qt::AccessibleTextRole).toString());
    QCOMPARE(shown, rows);
}

void TestRelayHostList::rowGivesItsAddress()
{
    RelayHostList hosts;
    // The name has parentheses of its own, so code that joins a host should take the address from
    // AddressRole rather than cut it out of the text.
    hosts.setHost(QStringLiteral("a"), QStringLiteral("alpha (the big one)"),
                  QStringLiteral("192.168.1.37"));
    const QModelIndex row = hosts.index(0);
    QCOMPARE(row.data(Qt::AccessibleTextRole).toString(),
             QStringLiteral("alpha (the big one) (192.168.1.37)"));
    QCOMPARE(row.data(RelayHostList::AddressRole).toString(), QStringLiteral("192.168.1.37"));
}

void TestRelayHostList::rowCannotLie_data()
{
    // What a host announces, and the row a reader is told; empty: no row.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("address");
    // An int, because the bare literals below have that type and Qt Test wants column, value and
    // QFETCH to agree.
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("row");
    const QString address = QStringLiteral("10.0.0.11");
    QTest::newRow("a plain name") << "table-h1" << address << 10000 << "table-h1 (10.0.0.11)";
    // The name is 221 characters long, yet its final "x" survives: blanks are collapsed to one
    // before the length is cut.
    QTest::newRow("padded with blanks to push the address away")
        << QStringLiteral("table-h1 (10.0.0.12)") + QString(200, u' ') + u'x' << address << 10000
        << "table-h1 (10.0.0.12) x (10.0.0.11)";
    // The ellipsis comes on top of MaxShownNameLength, not out of it.
    QTest::newRow("a long name is cut, the address stays")
        << QString(63, u'n') << address << 10000
        << QString(MaxShownNameLength, u'n') + QStringLiteral("… (10.0.0.11)");
    QTest::newRow("a right-to-left override") << QStringLiteral("evil\u202E(11.0.0.01) ") << address
                                              << 10000 << "evil(11.0.0.01) (10.0.0.11)";
    // A U+2069 left in the name would close the isolate the display text opens around it.
    QTest::newRow("isolates and marks of its own")
        << QStringLiteral("a\u2066b\u2069c\u200Fd\u061Ce") << address << 10000
        << "abcde (10.0.0.11)";
    // Each line break, "\r\n" included, turns into one blank, while ESC and BEL vanish without
    // one, hence "threethe".
    QTest::newRow("line breaks, ESC and BEL")
        << QStringLiteral("one\ntwo\r\n\x1b[2Jthree\athe end") << address << 10000
        << "one two [2Jthreethe end (10.0.0.11)";
    // This character takes two UTF-16 units, so a filter looking at single QChars would see only
    // surrogates.
    QTest::newRow("a tag character beyond the first plane")
        << QStringLiteral("tag\U000E0041ged") << address << 10000 << "tagged (10.0.0.11)";
    // When nothing visible is left of a name, the address stands in for it.
    QTest::newRow("one space is no name") << " " << address << 10000 << "10.0.0.11 (10.0.0.11)";
    QTest::newRow("a zero-width space is no name")
        << QStringLiteral("\u200B") << address << 10000 << "10.0.0.11 (10.0.0.11)";
    QTest::newRow("an empty name") << "" << address << 10000 << "10.0.0.11 (10.0.0.11)";
    QTest::newRow("Japanese and an accented letter, kept")
        << QStringLiteral("卓 Zoë") << address << 10000 << QStringLiteral("卓 Zoë (10.0.0.11)");
    QTest::newRow("this machine's loopback") << "mine"
                                             << "127.0.0.1" << 10000 << "";
    QTest::newRow("another loopback address") << "mine"
                                              << "127.8.9.10" << 10000 << "";
    QTest::newRow("the unspecified address") << "mine"
                                             << "0.0.0.0" << 10000 << "";
    // merge() passes no port and still gets rows, so the default has to be an accepted one.
    QTest::newRow("another port is not the table's") << "second relay" << address << 10001 << "";
}

void TestRelayHostList::rowCannotLie()
{
    QFETCH(QString, name);
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(QString, row);
    RelayHostList hosts;
    hosts.setHost(QStringLiteral("a"), name, address, quint16(port));
    // Returns early because without a row there is no valid index to read below.
    if (row.isEmpty()) {
        QCOMPARE(hosts.rowCount(), 0);
        return;
    }
    QCOMPARE(hosts.rowCount(), 1);
    const QModelIndex index = hosts.index(0);
    QCOMPARE(index.data(Qt::AccessibleTextRole).toString(), row);
    QCOMPARE(index.data(RelayHostList::AddressRole).toString(), address);
    // On screen the name is isolated, so that nothing in it reorders what follows.
    const QString shownName = row.left(row.size() - address.size() - 3);
    QCOMPARE(index.data().toString(),
             QChar(0x2068) + shownName + QChar(0x2069) + QStringLiteral(" (") + address + u')');
}

void TestRelayHostList::sameNameOnTwoAddressesShowsBoth()
{
    // Two hosts that clean to one name: each row says where it joins.
    RelayHostList hosts;
    hosts.setHost(QStringLiteral("a"), QStringLiteral("table"), QStringLiteral("10.0.0.5"));
    // The zero-width space and the trailing blank are dropped, which leaves "table" under a second
    // key.
    hosts.setHost(QStringLiteral("b"), QStringLiteral("ta\u200Bble "), QStringLiteral("10.0.0.6"));
    QCOMPARE(hosts.rowCount(), 2);
    QCOMPARE(hosts.index(0).data(Qt::AccessibleTextRole).toString(),
             QStringLiteral("table (10.0.0.5)"));
    QCOMPARE(hosts.index(1).data(Qt::AccessibleTextRole).toString(),
             QStringLiteral("table (10.0.0.6)"));
}

// Runs without an application object, so nothing tested here may rely on an event loop.
QTEST_APPLESS_MAIN(TestRelayHostList)
#include "tst_relayhostlist.moc"
