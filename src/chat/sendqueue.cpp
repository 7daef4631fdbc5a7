#include "sendqueue.h"

#include <QDeadlineTimer>

#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

// Parts of the queue per call, at most.
constexpr int gatherParts = 64;

} // namespace

void SendQueue::push(const QByteArray &text, qsizetype alreadySent)
{
    if (!m_parts)
        m_parts.emplace();
    if (m_parts->empty()) {
        m_frontOffset = alreadySent;
        m_waitingSinceMs = QDeadlineTimer::current().deadline();
    } else {
        Q_ASSERT(alreadySent == 0);
    }
    m_parts->push_back(text);
    m_bytes += text.size() - alreadySent;
}

int SendQueue::sendTo(int fd, qint64 &taken)
{
    while (!isEmpty()) {
        iovec parts[gatherParts];
        int count = 0;
        qsizetype offered = 0;
        for (auto it = m_parts->begin(); it != m_parts->end() && count < gatherParts; ++it) {
            const qsizetype skip = count == 0 ? m_frontOffset : 0;
            parts[count].iov_base = const_cast<char *>(it->constData() + skip);
            parts[count].iov_len = size_t(it->size() - skip);
            offered += it->size() - skip;
            ++count;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(count);
        // One part, the usual case of a paced line, needs no vector copied into the kernel.
        const ssize_t sent = count == 1 ? ::send(fd, parts[0].iov_base, parts[0].iov_len,
                                                 MSG_NOSIGNAL | MSG_DONTWAIT)
                                        : ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : errno;
        taken += sent;
        drop(sent);
        if (sent < offered)
            break; // the system takes no more now
    }
    return 0;
}

void SendQueue::drop(qsizetype sent)
{
    m_bytes -= sent;
    for (qsizetype left = sent; left > 0;) {
        const qsizetype front = m_parts->front().size() - m_frontOffset;
        if (left < front) {
            m_frontOffset += left;
            return;
        }
        left -= front;
        m_parts->pop_front();
        m_frontOffset = 0;
    }
}

void SendQueue::clear()
{
    if (m_parts)
        m_parts->clear();
    m_frontOffset = 0;
    m_bytes = 0;
}
