#include "relayhostlist.h"

#include <QAbstractItemModelTester>
#include <QTest>

// The list the host prompt shows, as the responder's answers come: one row per name and IPv4
// address, sorted by name.
class TestRelayHostList : public QObject
{
    Q_OBJECT

private slots:
    void merge_data();
    void merge();
    void rowGivesItsAddress();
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
    QTest::newRow("same host seen twice is one row")
        << QStringList{"+eth alpha 192.168.1.37", "+wifi alpha 192.168.1.37"}
        << QStringList{"alpha (192.168.1.37)"};
    QTest::newRow("same host seen twice stays while one is left")
        << QStringList{"+eth alpha 192.168.1.37", "+wifi alpha 192.168.1.37", "-eth"}
        << QStringList{"alpha (192.168.1.37)"};
    QTest::newRow("an IPv6-only answer is ignored")
        << QStringList{"+a alpha fe80::1", "+b beta 2001:db8::5"} << QStringList{};
    QTest::newRow("an IPv6 answer beside an IPv4 one")
        << QStringList{"+v4 alpha 192.168.1.37", "+v6 alpha fe80::1"}
        << QStringList{"alpha (192.168.1.37)"};
    QTest::newRow("an address that changes")
        << QStringList{"+a alpha 192.168.1.37", "+a alpha 192.168.1.38"}
        << QStringList{"alpha (192.168.1.38)"};
    QTest::newRow("an address that changes to IPv6 only")
        << QStringList{"+a alpha 192.168.1.37", "+a alpha fe80::1"} << QStringList{};
    QTest::newRow("a name that changes")
        << QStringList{"+a alpha 192.168.1.37", "+a gamma 192.168.1.37"}
        << QStringList{"gamma (192.168.1.37)"};
    QTest::newRow("the same answer twice")
        << QStringList{"+a alpha 10.0.0.1", "+a alpha 10.0.0.1"} << QStringList{"alpha (10.0.0.1)"};
    QTest::newRow("a removal of what was never there")
        << QStringList{"+a alpha 10.0.0.1", "-z"} << QStringList{"alpha (10.0.0.1)"};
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
    QStringList shown;
    for (int row = 0; row < hosts.rowCount(); ++row)
        shown.append(hosts.index(row).data().toString());
    QCOMPARE(shown, rows);
}

void TestRelayHostList::rowGivesItsAddress()
{
    RelayHostList hosts;
    hosts.setHost(QStringLiteral("a"), QStringLiteral("alpha (the big one)"),
                  QStringLiteral("192.168.1.37"));
    const QModelIndex row = hosts.index(0);
    QCOMPARE(row.data().toString(), QStringLiteral("alpha (the big one) (192.168.1.37)"));
    QCOMPARE(row.data(RelayHostList::AddressRole).toString(), QStringLiteral("192.168.1.37"));
    QCOMPARE(row.data(Qt::AccessibleTextRole).toString(), row.data().toString());
}

QTEST_APPLESS_MAIN(TestRelayHostList)
#include "tst_relayhostlist.moc"
