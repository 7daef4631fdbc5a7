#pragma once

#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <array>
#include <compare>
#include <optional>

struct sockaddr;
struct sockaddr_storage;

// An address and port of either family, as every layer passes them, parsed from and printed
// as users write them: "10.0.0.1", "fe80::1%eth0". An IPv4 peer of a dual-stack socket is
// IPv4 here, never "::ffff:10.0.0.1".
class SocketAddress
{
public:
    enum class Family { None, IPv4, IPv6 };

    SocketAddress() = default;

    // Every local interface of the family: "0.0.0.0" or "::".
    static SocketAddress any(Family family, quint16 port = 0);
    static SocketAddress loopback(Family family, quint16 port = 0);
    // A literal address, IPv6 with or without brackets and with a zone ("%eth0" or "%2");
    // nothing for anything else, a host name included.
    static std::optional<SocketAddress> parse(QStringView text, quint16 port = 0);
    // What the system's socket calls give; an IPv4-mapped IPv6 address becomes IPv4.
    static SocketAddress fromSystem(const sockaddr *address, unsigned length);
    // The form the system's socket calls take; returns its length, 0 for no address.
    unsigned toSystem(sockaddr_storage &address) const;
    // The IPv4-mapped form, for a dual-stack socket; IPv6 addresses are left as they are.
    SocketAddress mappedToIpv6() const;

    Family family() const { return m_family; }
    bool isNull() const { return m_family == Family::None; }
    quint16 port() const { return m_port; }
    SocketAddress withPort(quint16 port) const;
    // The interface a link-local IPv6 address belongs to, 0 for none.
    quint32 scopeId() const { return m_scopeId; }
    SocketAddress withScope(quint32 scopeId) const;
    bool isAny() const;
    bool isLoopback() const;
    bool isLinkLocal() const;
    // Whether the first prefixLength bits are those of network, of the same family.
    bool isWithin(const SocketAddress &network, int prefixLength) const;
    // Leads to the machine it is used on, wherever it came from: loopback, 0.0.0.0/8, "::".
    bool isThisMachine() const;

    // "10.0.0.1", "fe80::1%eth0".
    QString addressText() const;
    // "10.0.0.1 port 10000", "[fe80::1%eth0] port 10000".
    QString text() const;

    // Family first, then numerically: 10.0.0.9 before 10.0.0.10.
    auto operator<=>(const SocketAddress &other) const = default;

private:
    Family m_family = Family::None;
    // IPv4 in the first four bytes; network byte order either way.
    std::array<quint8, 16> m_bytes{};
    quint16 m_port = 0;
    quint32 m_scopeId = 0;
};
