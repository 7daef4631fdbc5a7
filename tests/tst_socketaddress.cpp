/*
 * Checks SocketAddress from both sides: text goes through parse() and comes back from
 * addressText() and text(), while sockaddr structs go through fromSystem() and toSystem(). QTest
 * calls each _data slot first and then runs the slot of the matching name once per row, where
 * QFETCH looks columns up by name and type, so a column changed in one must change in the other.
 * The slots share no state and depend on no order among themselves.
 */
#include "socketaddress.h"

#include <QTest>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

// The address as users write it and as the system's calls give it: what is typed at a prompt
// or on a command line, and what a log line or a list row shows.
class TestSocketAddress : public QObject
{
    Q_OBJECT

private slots:
    void parseAndPrint_data();
    void parseAndPrint();
    void kinds_data();
    void kinds();
    void mappedPeerIsIpv4();
    void systemRoundTrip_data();
    void systemRoundTrip();
    void numericOrder();
};

void TestSocketAddress::parseAndPrint_data()
{
    // The loopback interface is the one name every machine has.
    const QString loopbackZone = QStringLiteral("lo");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("address"); // empty: not an address
    QTest::addColumn<QString>("withPort");
    QTest::newRow("IPv4") << "10.0.0.1"
                          << "10.0.0.1"
                          << "10.0.0.1 port 10000";
    QTest::newRow("IPv6") << "2001:db8::5"
                          << "2001:db8::5"
                          << "[2001:db8::5] port 10000";
    // Printing gives the shortest form: 0db8 loses its leading zero, the five zero groups collapse
    // into ::, and 0005 becomes 5.
    QTest::newRow("IPv6 in long form") << "2001:0db8:0:0:0:0:0:0005"
                                       << "2001:db8::5"
                                       << "[2001:db8::5] port 10000";
    QTest::newRow("IPv6 in brackets") << "[::1]"
                                      << "::1"
                                      << "[::1] port 10000";
    QTest::newRow("link-local with its zone")
        << "fe80::1%" + loopbackZone << "fe80::1%" + loopbackZone
        << "[fe80::1%" + loopbackZone + "] port 10000";
    // The interface number is looked up at run time and must print as the name. In "%%1" the first
    // percent sign stays and only %1 is replaced, so index 1 gives fe80::1%1.
    QTest::newRow("zone by number")
        << QStringLiteral("fe80::1%%1").arg(if_nametoindex("lo")) << "fe80::1%" + loopbackZone
        << "[fe80::1%" + loopbackZone + "] port 10000";
    QTest::newRow("every interface") << "::"
                                     << "::"
                                     << "[::] port 10000";
    // Typed text keeps its family, so this stays IPv6 and prints in brackets with a port, whereas
    // mappedPeerIsIpv4() expects the same kind of address from fromSystem() to become IPv4.
    QTest::newRow("IPv4-mapped as typed") << "::ffff:10.0.0.1"
                                          << "::ffff:10.0.0.1"
                                          << "[::ffff:10.0.0.1] port 10000";
    // From here on the rows must be refused, so their last column is never compared.
    QTest::newRow("a zone no interface has") << "fe80::1%nosuchlink0"
                                             << ""
                                             << "";
    QTest::newRow("IPv4 in brackets") << "[10.0.0.1]"
                                      << ""
                                      << "";
    QTest::newRow("three parts") << "10.0.0"
                                 << ""
                                 << "";
    QTest::newRow("a host name") << "host.local"
                                 << ""
                                 << "";
    QTest::newRow("blanks around") << " 10.0.0.1"
                                   << ""
                                   << "";
    QTest::newRow("empty") << ""
                           << ""
                           << "";
    QTest::newRow("brackets alone") << "[]"
                                    << ""
                                    << "";
}

void TestSocketAddress::parseAndPrint()
{
    QFETCH(QString, typed);
    QFETCH(QString, address);
    QFETCH(QString, withPort);
    const std::optional<SocketAddress> parsed = SocketAddress::parse(typed, 10000);
    // An empty expected address means parse() must return no value. QCOMPARE leaves the function
    // on a mismatch, so past this line a missing value is an expected refusal.
    QCOMPARE(parsed.has_value(), !address.isEmpty());
    if (!parsed)
        return;
    QCOMPARE(parsed->addressText(), address);
    QCOMPARE(parsed->text(), withPort);
    QCOMPARE(parsed->port(), quint16(10000));
    // What is printed reads back as the same address.
    QCOMPARE(SocketAddress::parse(parsed->addressText(), 10000), parsed);
}

void TestSocketAddress::kinds_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("any");
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<bool>("linkLocal");
    QTest::addColumn<bool>("thisMachine");
    QTest::newRow("0.0.0.0") << "0.0.0.0" << true << false << false << true;
    QTest::newRow("::") << "::" << true << false << false << true;
    QTest::newRow("127.0.0.1") << "127.0.0.1" << false << true << false << true;
    QTest::newRow("127.3.2.1") << "127.3.2.1" << false << true << false << true;
    QTest::newRow("::1") << "::1" << false << true << false << true;
    QTest::newRow("fe80::1") << "fe80::1" << false << false << true << false;
    // Link-local is decided by the first ten bits, fe80::/10. febf & ffc0 is fe80, so this is the
    // top of the range, while fec0 & ffc0 is fec0 and falls outside.
    QTest::newRow("febf::1") << "febf::1" << false << false << true << false;
    QTest::newRow("fec0::1") << "fec0::1" << false << false << false << false;
    // Counts as this machine though it is neither the any address nor loopback, so isThisMachine()
    // covers more than those two together.
    QTest::newRow("0.1.2.3") << "0.1.2.3" << false << false << false << true;
    QTest::newRow("10.0.0.1") << "10.0.0.1" << false << false << false << false;
    QTest::newRow("2001:db8::1") << "2001:db8::1" << false << false << false << false;
}

void TestSocketAddress::kinds()
{
    QFETCH(QString, address);
    QFETCH(bool, any);
    QFETCH(bool, loopback);
    QFETCH(bool, linkLocal);
    QFETCH(bool, thisMachine);
    // value() throws on an empty optional, so a row that parse() refuses cannot reach the
    // comparisons.
    const SocketAddress parsed = SocketAddress::parse(address).value();
    QCOMPARE(parsed.isAny(), any);
    QCOMPARE(parsed.isLoopback(), loopback);
    QCOMPARE(parsed.isLinkLocal(), linkLocal);
    QCOMPARE(parsed.isThisMachine(), thisMachine);
}

void TestSocketAddress::mappedPeerIsIpv4()
{
    // What a dual-stack socket's accept gives for an IPv4 peer.
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    // The struct holds the port in network byte order; text() must show 40123 again.
    peer.sin6_port = htons(40123);
    QCOMPARE(::inet_pton(AF_INET6, "::ffff:192.168.1.37", &peer.sin6_addr), 1);
    const SocketAddress address =
        SocketAddress::fromSystem(reinterpret_cast<const sockaddr *>(&peer), sizeof(peer));
    QCOMPARE(address.family(), SocketAddress::Family::IPv4);
    QCOMPARE(address.text(), QStringLiteral("192.168.1.37 port 40123"));
    QCOMPARE(address, SocketAddress::parse(u"192.168.1.37", 40123).value());
    QCOMPARE(address.mappedToIpv6().addressText(), QStringLiteral("::ffff:192.168.1.37"));
}

void TestSocketAddress::systemRoundTrip_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("IPv4") << "192.168.1.37";
    QTest::newRow("IPv6") << "2001:db8::5";
    QTest::newRow("scoped") << "fe80::1%lo";
}

void TestSocketAddress::systemRoundTrip()
{
    QFETCH(QString, address);
    const SocketAddress parsed = SocketAddress::parse(address, 10000).value();
    sockaddr_storage system{};
    // The length returned here goes back into fromSystem() below, in place of the size of the
    // whole storage.
    const unsigned length = parsed.toSystem(system);
    QVERIFY(length > 0);
    QCOMPARE(SocketAddress::fromSystem(reinterpret_cast<const sockaddr *>(&system), length),
             parsed);
    // A default-constructed address has no system form and gives length 0; in the other direction,
    // no struct at all gives a null address.
    QCOMPARE(SocketAddress().toSystem(system), 0u);
    QVERIFY(SocketAddress::fromSystem(nullptr, 0).isNull());
}

void TestSocketAddress::numericOrder()
{
    const auto at = [](const char *text) {
        return SocketAddress::parse(QString::fromLatin1(text));
    };
    QVERIFY(at("192.168.1.9") < at("192.168.1.10"));
    QVERIFY(at("10.0.0.1") < at("2001:db8::1"));
    // The last groups are hexadecimal, so this compares 9 with 16.
    QVERIFY(at("2001:db8::9") < at("2001:db8::10"));
}

QTEST_APPLESS_MAIN(TestSocketAddress)
#include "tst_socketaddress.moc"
