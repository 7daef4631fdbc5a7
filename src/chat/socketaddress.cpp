/*
 * Turns addresses between three forms: the text users type, the sockaddr structures of the system
 * calls, and one value of family, port, scope and sixteen bytes in network order. parse() and
 * fromSystem() build the value, toSystem() and the text functions read it, and the functions that
 * change something hand back a copy. An IPv4 value fills the first four bytes and keeps the other
 * twelve and the scope at zero. Whole-value comparison and isAny() rest on that, so code that
 * builds one must clear the tail.
 */
#include "socketaddress.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr std::array<quint8, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// "eth0" or "2"; 0 when no interface has that name.
quint32 scopeFromText(QStringView zone)
{
    // A zone that reads as a number is taken as the index without asking whether such an interface
    // exists; "0" gives 0, which parse() refuses like an unknown name.
    bool isNumber = false;
    const uint number = zone.toUInt(&isNumber);
    if (isNumber)
        return number;
    return ::if_nametoindex(zone.toLatin1().constData());
}

QString scopeText(quint32 scopeId)
{
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(scopeId, name))
        return QString::fromLatin1(name);
    // With no interface of that index the number is printed instead, a form scopeFromText()
    // accepts too.
    return QString::number(scopeId);
}

} // namespace

SocketAddress SocketAddress::any(Family family, quint16 port)
{
    SocketAddress result;
    result.m_family = family;
    result.m_port = port;
    return result;
}

SocketAddress SocketAddress::loopback(Family family, quint16 port)
{
    SocketAddress result = any(family, port);
    if (family == Family::IPv4)
        result.m_bytes = {127, 0, 0, 1};
    else if (family == Family::IPv6)
        result.m_bytes[15] = 1;
    return result;
}

std::optional<SocketAddress> SocketAddress::parse(QStringView text, quint16 port)
{
    const bool bracketed = text.size() > 2 && text.startsWith(u'[') && text.endsWith(u']');
    if (bracketed)
        text = text.mid(1, text.size() - 2);
    SocketAddress result;
    result.m_port = port;
    const QByteArray latin = text.toLatin1();
    if (!bracketed && ::inet_pton(AF_INET, latin.constData(), result.m_bytes.data()) == 1) {
        result.m_family = Family::IPv4;
        return result;
    }
    const qsizetype percent = text.indexOf(u'%');
    // inet_pton() knows no zones: of "fe80::1%eth0" it gets "fe80::1", and "eth0" goes to
    // scopeFromText().
    const QByteArray address = percent < 0 ? latin : latin.left(percent);
    if (::inet_pton(AF_INET6, address.constData(), result.m_bytes.data()) != 1)
        return std::nullopt;
    result.m_family = Family::IPv6;
    if (percent >= 0) {
        result.m_scopeId = scopeFromText(text.mid(percent + 1));
        if (result.m_scopeId == 0)
            return std::nullopt;
    }
    return result;
}

SocketAddress SocketAddress::fromSystem(const sockaddr *address, unsigned length)
{
    SocketAddress result;
    // A null pointer, another family or a length too short for the family's structure leaves the
    // result null.
    if (address && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto *ipv4 = reinterpret_cast<const sockaddr_in *>(address);
        result.m_family = Family::IPv4;
        std::memcpy(result.m_bytes.data(), &ipv4->sin_addr, 4);
        result.m_port = ntohs(ipv4->sin_port);
    } else if (address && address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto *ipv6 = reinterpret_cast<const sockaddr_in6 *>(address);
        result.m_port = ntohs(ipv6->sin6_port);
        std::memcpy(result.m_bytes.data(), &ipv6->sin6_addr, 16);
        if (std::memcmp(result.m_bytes.data(), mappedPrefix.data(), mappedPrefix.size()) == 0) {
            result.m_family = Family::IPv4;
            std::memmove(result.m_bytes.data(), result.m_bytes.data() + 12, 4);
            std::memset(result.m_bytes.data() + 4, 0, 12);
        } else {
            result.m_family = Family::IPv6;
            result.m_scopeId = ipv6->sin6_scope_id;
        }
    }
    return result;
}

unsigned SocketAddress::toSystem(sockaddr_storage &address) const
{
    // Clears the fields not set below as well, such as the IPv6 flow label, so the system reads
    // them as zero.
    std::memset(&address, 0, sizeof(address));
    if (m_family == Family::IPv4) {
        auto *ipv4 = reinterpret_cast<sockaddr_in *>(&address);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(m_port);
        std::memcpy(&ipv4->sin_addr, m_bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    if (m_family == Family::IPv6) {
        auto *ipv6 = reinterpret_cast<sockaddr_in6 *>(&address);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(m_port);
        std::memcpy(&ipv6->sin6_addr, m_bytes.data(), 16);
        ipv6->sin6_scope_id = m_scopeId;
        return sizeof(sockaddr_in6);
    }
    return 0;
}

SocketAddress SocketAddress::mappedToIpv6() const
{
    if (m_family != Family::IPv4)
        return *this;
    SocketAddress result = *this;
    result.m_family = Family::IPv6;
    std::memcpy(result.m_bytes.data(), mappedPrefix.data(), mappedPrefix.size());
    // Read from this object, as the prefix has already overwritten these bytes in the copy.
    std::memcpy(result.m_bytes.data() + 12, m_bytes.data(), 4);
    return result;
}

SocketAddress SocketAddress::withPort(quint16 port) const
{
    SocketAddress result = *this;
    result.m_port = port;
    return result;
}

SocketAddress SocketAddress::withScope(quint32 scopeId) const
{
    SocketAddress result = *this;
    // An IPv4 address keeps scope 0, or two that are otherwise the same would compare as
    // different.
    result.m_scopeId = m_family == Family::IPv6 ? scopeId : 0;
    return result;
}

bool SocketAddress::isAny() const
{
    // Port and scope do not count. The null address is all zeros too, so the family has to be
    // checked.
    return m_family != Family::None && m_bytes == std::array<quint8, 16>{};
}

bool SocketAddress::isLoopback() const
{
    // 127.0.0.0/8, ::1
    if (m_family == Family::IPv4)
        return m_bytes[0] == 127;
    // Equality covers port and scope, so the reference takes both from this address and the
    // sixteen bytes alone decide.
    return m_family == Family::IPv6 && *this == loopback(Family::IPv6, m_port).withScope(m_scopeId);
}

bool SocketAddress::isLinkLocal() const
{
    // fe80::/10
    return m_family == Family::IPv6 && m_bytes[0] == 0xfe && (m_bytes[1] & 0xc0) == 0x80;
}

bool SocketAddress::isWithin(const SocketAddress &network, int prefixLength) const
{
    if (m_family != network.m_family || m_family == Family::None || prefixLength < 0)
        return false;
    const int bits = std::min(prefixLength, m_family == Family::IPv4 ? 32 : 128);
    for (int bit = 0; bit < bits; ++bit) {
        const quint8 mask = quint8(0x80 >> (bit % 8));
        if ((m_bytes[bit / 8] & mask) != (network.m_bytes[bit / 8] & mask))
            return false;
    }
    return true;
}

bool SocketAddress::isThisMachine() const
{
    if (m_family == Family::IPv4 && m_bytes[0] == 0)
        return true;
    return isLoopback() || isAny();
}

QString SocketAddress::addressText() const
{
    // Large enough for the longest text of either family.
    char text[INET6_ADDRSTRLEN] = {};
    if (m_family == Family::IPv4) {
        ::inet_ntop(AF_INET, m_bytes.data(), text, sizeof(text));
        return QString::fromLatin1(text);
    }
    if (m_family != Family::IPv6)
        return QString();
    ::inet_ntop(AF_INET6, m_bytes.data(), text, sizeof(text));
    QString result = QString::fromLatin1(text);
    if (m_scopeId != 0)
        result += u'%' + scopeText(m_scopeId);
    return result;
}

QString SocketAddress::text() const
{
    const QString address = m_family == Family::IPv6 ? u'[' + addressText() + u']' : addressText();
    return QStringLiteral("%1 port %2").arg(address).arg(m_port);
}
