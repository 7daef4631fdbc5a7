#include "sendqueue.h"

#include <cerrno>
#include <ctime>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

// Parts of the queue per call, at most.
constexpr int gatherParts = 64;

// The monotonic clock as of its last tick: a few milliseconds behind QDeadlineTimer's at most,
// which a bound of seconds does not notice, at a fraction of its cost once per queued line.
qint64 coarseNowMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

} // namespace

void SendQueue::push(const QByteArray &text, qsizetype alreadySent)
{
    if (!m_parts)
        m_parts.emplace();
    if (m_partCount == 0) {
        m_frontOffset = alreadySent;
        m_waitingSinceMs = coarseNowMs();
    } else {
        Q_ASSERT(alreadySent == 0);
    }
    m_parts->push_back(text);
    ++m_partCount;
    m_bytes += text.size() - alreadySent;
}

int SendQueue::sendTo(int fd, qint64 &taken)
{
    // One part, the usual case of a corked line: no vector to build, no walk of the queue.
    if (parts() == 1) {
        const QByteArray &front = m_parts->front();
        const ssize_t sent =
            ::send(fd, front.constData() + m_frontOffset, size_t(front.size() - m_frontOffset),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : errno;
        taken += sent;
        drop(sent);
        return 0;
    }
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
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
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
        --m_partCount;
        m_frontOffset = 0;
    }
}

void SendQueue::clear()
{
    if (m_parts)
        m_parts->clear();
    m_partCount = 0;
    m_frontOffset = 0;
    m_bytes = 0;
}
