/*
 * Opens one non-blocking stream socket at a time and makes its notifiers on demand; close()
 * releases all of it and may be called repeatedly.
 */
#include "probesocket.h"

#include <QSocketNotifier>

#include <cerrno>
#include <unistd.h>

bool ProbeSocket::connectTo(const sockaddr *address, socklen_t length)
{
    close();
    m_fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    // EINPROGRESS is the usual outcome here: success or failure shows later, once the descriptor
    // turns writable. After any other error m_fd stays open until close().
    return ::connect(m_fd, address, length) == 0 || errno == EINPROGRESS;
}

QSocketNotifier *ProbeSocket::writeNotifier()
{
    if (!m_writeNotifier)
        m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, m_owner);
    return m_writeNotifier;
}

QSocketNotifier *ProbeSocket::readNotifier()
{
    if (!m_readNotifier)
        m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, m_owner);
    return m_readNotifier;
}

void ProbeSocket::close()
{
    // Notifiers off before their descriptor is closed.
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    delete m_readNotifier;
    m_readNotifier = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}
