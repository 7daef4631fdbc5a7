#include "hostprobe.h"

#include "socketaddress.h"

#include <QSocketNotifier>

#include <cerrno>
#include <optional>
#include <sys/socket.h>

namespace {

// After the relay took the connection: how long its orderly close is waited for.
constexpr int closeWaitMs = 2000;

} // namespace

HostProbe::HostProbe(QObject *parent) : QObject(parent)
{
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &HostProbe::finish);
}

void HostProbe::start(const QString &address, quint16 port, int timeoutMs)
{
    m_socket.close();
    m_answered = false;
    const auto failLater = [this] {
        QMetaObject::invokeMethod(
            this, [this] { finish(); }, Qt::QueuedConnection);
    };
    const std::optional<SocketAddress> parsed = SocketAddress::parse(address, port);
    sockaddr_storage destination{};
    const socklen_t length = parsed ? parsed->toSystem(destination) : 0;
    if (length == 0 ||
        !m_socket.connectTo(reinterpret_cast<const sockaddr *>(&destination), length))
        return failLater();
    connect(m_socket.writeNotifier(), &QSocketNotifier::activated, this, &HostProbe::onWritable);
    m_deadline.start(timeoutMs);
}

void HostProbe::onWritable()
{
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(m_socket.descriptor(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0)
        return finish();
    m_socket.writeNotifier()->setEnabled(false);
    m_answered = true;
    emit finished(true);
    // Our end first: the relay reads the end of the stream and closes its own without error.
    ::shutdown(m_socket.descriptor(), SHUT_WR);
    connect(m_socket.readNotifier(), &QSocketNotifier::activated, this, &HostProbe::onReadable);
    m_deadline.start(closeWaitMs);
}

void HostProbe::onReadable()
{
    // Whatever the relay sends meanwhile is taken, so that our close resets nothing.
    char buffer[4096];
    const ssize_t received = ::recv(m_socket.descriptor(), buffer, sizeof(buffer), 0);
    if (received < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (received <= 0)
        finish();
}

void HostProbe::finish()
{
    m_deadline.stop();
    m_socket.close();
    if (!m_answered)
        emit finished(false);
    emit closed();
}
