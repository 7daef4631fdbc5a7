#pragma once

#include <QByteArray>

#include <deque>
#include <optional>

// What a connection accepted and the system has not taken yet, in order. It shares the callers'
// bytes: a relayed chunk is not copied once per connection.
class SendQueue
{
public:
    bool isEmpty() const { return m_partCount == 0; }
    qsizetype bytes() const { return m_bytes; }
    qsizetype parts() const { return m_partCount; }
    // Since when bytes have been waiting, while any do.
    qint64 waitingSinceMs() const { return m_waitingSinceMs; }

    // alreadySent: how much of text the system took before it was queued.
    void push(const QByteArray &text, qsizetype alreadySent);
    // Hands fd what it takes now, several parts per call; returns 0, or the errno of a send
    // that failed. taken grows by the bytes handed over.
    int sendTo(int fd, qint64 &taken);
    void clear();

private:
    // Takes the sent bytes off the front.
    void drop(qsizetype sent);

    // Made by the first push and kept: an empty deque already takes more than half a kilobyte,
    // and most connections never queue anything.
    std::optional<std::deque<QByteArray>> m_parts;
    // The deque's own count is worked out from its blocks, each time it is asked.
    qsizetype m_partCount = 0;
    qsizetype m_frontOffset = 0;
    qsizetype m_bytes = 0;
    qint64 m_waitingSinceMs = 0;
};
