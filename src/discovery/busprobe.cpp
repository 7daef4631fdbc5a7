/*
 * Finds out whether a system bus is alive without blocking the event loop. It opens a socket of
 * its own, begins the D-Bus authentication and takes a first line of OK or REJECTED as a sign of
 * life. Socket notifiers drive the sending and reading, and a probe ends in finish(), by answer,
 * failure or deadline, which closes the socket and emits answered() or silent().
 */
#include "busprobe.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString defaultSystemBus = QStringLiteral("unix:path=/run/dbus/system_bus_socket");
// An authentication answer is one short line; a bus sending more is not one.
constexpr qsizetype maxReplyLength = 512;

// D-Bus addresses escape bytes as %XX.
QByteArray unescape(const QString &value)
{
    return QByteArray::fromPercentEncoding(value.toUtf8());
}

// Fills address from "unix:path=..." or "unix:abstract=...": false for other transports.
bool socketAddress(const QString &busAddress, sockaddr_un &address, socklen_t &length)
{
    if (!busAddress.startsWith(QLatin1String("unix:")))
        return false;
    // Split before unescaping, so that an escaped comma (%2C) stays part of its value.
    for (const QString &pair : busAddress.mid(5).split(u',')) {
        const bool path = pair.startsWith(QLatin1String("path="));
        const bool abstract = pair.startsWith(QLatin1String("abstract="));
        if (!path && !abstract)
            continue;
        const QByteArray name = unescape(pair.mid(pair.indexOf(u'=') + 1));
        const qsizetype offset = abstract ? 1 : 0;
        // Leaves room for the closing zero of a path or the leading zero of an abstract name.
        if (name.isEmpty() || name.size() + offset >= qsizetype(sizeof(address.sun_path)))
            return false;
        address = {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + offset, name.constData(), size_t(name.size()));
        // A path counts its closing zero, an abstract name its leading one: with sun_path at
        // offset 2, "/run/dbus/system_bus_socket" gives 2 + 27 + 1 = 30, and the abstract name
        // "foo" gives 2 + 1 + 3 = 6.
        length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(offset + name.size()) +
                           (abstract ? 0 : 1));
        return true;
    }
    return false;
}

} // namespace

BusProbe::BusProbe(QObject *parent) : QObject(parent)
{
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] { finish(false); });
}

QString BusProbe::systemBusAddress()
{
    const QString configured = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    const QString addresses = configured.isEmpty() ? defaultSystemBus : configured;
    // The first address of a usable form wins; when there is none, the empty result makes start()
    // report silent().
    for (const QString &address : addresses.split(u';', Qt::SkipEmptyParts)) {
        sockaddr_un unused{};
        socklen_t length = 0;
        if (socketAddress(address, unused, length))
            return address;
    }
    return {};
}

void BusProbe::start(const QString &busAddress)
{
    m_socket.close();
    m_reply.clear();
    // The answer is told from the loop, so that a caller can connect to it after start().
    const auto failLater = [this] {
        QMetaObject::invokeMethod(
            this, [this] { finish(false); }, Qt::QueuedConnection);
    };
    sockaddr_un address{};
    socklen_t length = 0;
    if (!socketAddress(busAddress, address, length))
        return failLater();
    // A local connect either completes at once or fails at once (EAGAIN: a full backlog).
    if (!m_socket.connectTo(reinterpret_cast<const sockaddr *>(&address), length))
        return failLater();
    // The protocol wants a zero byte first, then the user id as hex of its decimal digits: 1000
    // becomes 31303030.
    m_request = QByteArray(1, '\0') + "AUTH EXTERNAL " +
                QByteArray::number(uint(::geteuid())).toHex() + "\r\n";
    connect(m_socket.writeNotifier(), &QSocketNotifier::activated, this, &BusProbe::onWritable);
    connect(m_socket.readNotifier(), &QSocketNotifier::activated, this, &BusProbe::onReadable);
    m_deadline.start(AnswerTimeoutMs);
}

void BusProbe::onWritable()
{
    const ssize_t sent = ::send(m_socket.descriptor(), m_request.constData(),
                                size_t(m_request.size()), MSG_NOSIGNAL);
    if (sent < 0) {
        if (errno != EAGAIN && errno != EINTR)
            finish(false);
        return;
    }
    // A partial send leaves the rest for the next turn. Once all is sent the notifier goes off,
    // because an idle socket stays writable and would wake the loop without end.
    m_request.remove(0, sent);
    if (m_request.isEmpty())
        m_socket.writeNotifier()->setEnabled(false);
}

void BusProbe::onReadable()
{
    char buffer[256];
    const ssize_t received = ::recv(m_socket.descriptor(), buffer, sizeof(buffer), 0);
    if (received < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (received <= 0)
        return finish(false);
    m_reply.append(buffer, received);
    // The line may come in pieces, so it is judged once its end is there. REJECTED counts too: the
    // bus is alive, which is all that is asked.
    if (m_reply.contains("\r\n"))
        return finish(m_reply.startsWith("OK ") || m_reply.startsWith("REJECTED"));
    if (m_reply.size() > maxReplyLength)
        finish(false);
}

void BusProbe::finish(bool answered)
{
    // Timer and socket are put away before the signal, so that a slot may start the next probe at
    // once.
    m_deadline.stop();
    m_socket.close();
    if (answered)
        emit this->answered();
    else
        emit silent();
}
