#include "connection.h"

#include <cerrno>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

int TCustomWinSocket::SendText(const QByteArray &text)
{
    if (m_state != State::Connected || text.isEmpty())
        return 0;
    if (m_pending.isEmpty() && (text.size() >= CorkedSendBytes || !cork()))
        return sendNow(text) ? int(text.size()) : -1;
    const quint64 generation = m_generation;
    enqueue(text, 0);
    // A far end that takes too little is cut off here, before the text counts as accepted.
    if (OnQueueGrown)
        OnQueueGrown(this);
    if (generation != m_generation || m_state != State::Connected)
        return -1;
    // Kept before the flush below, whose failure must already count it as unacknowledged.
    keepUntilAcknowledged(text);
    // A turn that brings much sends in full batches rather than all at its end.
    if (m_corked && m_pending.bytes() >= CorkedSendBytes)
        flushPending();
    return int(text.size());
}

bool TCustomWinSocket::sendNow(const QByteArray &text)
{
    const ssize_t sent =
        ::send(m_fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0)
        m_handedToSystem += sent;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        fail(ErrorEvent::Send, SocketFailure::fromErrno(errno), QStringLiteral("send"));
        return false;
    }
    if (sent < text.size())
        enqueue(text, sent < 0 ? 0 : sent);
    keepUntilAcknowledged(text);
    return true;
}

void TCustomWinSocket::enqueue(const QByteArray &text, qsizetype alreadySent)
{
    m_pending.push(text, alreadySent);
    if (!m_corked)
        watchWrite(true);
}

bool TCustomWinSocket::cork()
{
    if (!m_corked)
        m_corked = SendCork::current().cork(this);
    return m_corked;
}

void TCustomWinSocket::uncork()
{
    m_corked = false;
    runGuarded(m_reporter, [this] { flushPending(); });
}

void TCustomWinSocket::flushPending()
{
    if (m_state != State::Connected)
        return;
    if (const int error = m_pending.sendTo(m_fd, m_handedToSystem)) {
        fail(ErrorEvent::Send, SocketFailure::fromErrno(error), QStringLiteral("send"));
        return;
    }
    // What the system did not take waits for the socket to become writable.
    watchWrite(!m_pending.isEmpty());
}

void TCustomWinSocket::keepUntilAcknowledged(const QByteArray &text)
{
    if (!m_keepingUnacknowledged)
        return;
    const qint64 acknowledged = acknowledgedBytes();
    if (!m_unacknowledged)
        m_unacknowledged.emplace();
    while (!m_unacknowledged->empty() && m_unacknowledged->front().end <= acknowledged)
        m_unacknowledged->pop_front();
    m_unacknowledged->push_back({m_handedToSystem + m_pending.bytes(), text});
}

QList<QByteArray> TCustomWinSocket::unacknowledgedTexts() const
{
    // The system keeps counting after it gave up: SIOCOUTQ is what was handed to it and never
    // acknowledged, so a failed connection still tells where the far end stopped.
    const qint64 acknowledged = acknowledgedBytes();
    QList<QByteArray> texts;
    if (!m_unacknowledged)
        return texts;
    for (const SentText &sent : *m_unacknowledged) {
        if (sent.end > acknowledged)
            texts.append(sent.text);
    }
    return texts;
}

qint64 TCustomWinSocket::unacknowledgedBytes() const
{
    int unacknowledged = 0;
    if (m_fd < 0 || ::ioctl(m_fd, SIOCOUTQ, &unacknowledged) != 0)
        return -1;
    return unacknowledged;
}

qint64 TCustomWinSocket::acknowledgedBytes() const
{
    const qint64 unacknowledged = unacknowledgedBytes();
    return unacknowledged < 0 ? 0 : m_handedToSystem - unacknowledged;
}
