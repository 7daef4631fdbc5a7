#include "relaylog.h"

#include <QDeadlineTimer>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

qint64 nowMs()
{
    return QDeadlineTimer::current().deadline();
}

QString counted(qint64 count, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

} // namespace

// Stderr's open file description may be shared with whoever started the relay (a shell, its
// other children), so the relay never sets O_NONBLOCK on it: that would change it under them.
// A socket (the journal's stream) takes MSG_DONTWAIT on each send instead. A pipe or terminal
// opened again through /proc gets a description of its own, which may then be non-blocking.
// A regular file never waits for a reader, and keeps the shared offset by being written as it
// is. Where /proc cannot reopen it, a write follows a poll that says it will not wait, which
// holds for lines shorter than a pipe's atomic write as long as nobody else fills the pipe.
RelayLog::RelayLog()
{
    m_later.setSingleShot(true);
    QObject::connect(&m_later, &QTimer::timeout, &m_later, [this] { catchUp(); });
    struct stat status
    {
    };
    if (::fstat(STDERR_FILENO, &status) != 0)
        return;
    if (S_ISSOCK(status.st_mode)) {
        m_channel = Channel::Send;
    } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            m_fd = fd;
            m_ownDescriptor = true;
        } else {
            m_channel = Channel::WriteWhenReady;
        }
    }
}

RelayLog::~RelayLog()
{
    catchUp();
    if (m_ownDescriptor)
        ::close(m_fd);
}

void RelayLog::write(const QString &text, Kind kind)
{
    if (!admit(kind, nowMs()))
        return;
    put("vardis-relay: " + text.toLocal8Bit() + '\n');
}

bool RelayLog::admit(Kind kind, qint64 now)
{
    if (kind == Kind::Other)
        return true;
    if (now - m_windowStartMs >= 1000)
        endWindow(now);
    const auto index = size_t(kind);
    if (m_written[index] < LinesPerKindPerSecond) {
        ++m_written[index];
        return true;
    }
    ++m_withheld[index];
    schedule();
    return false;
}

void RelayLog::endWindow(qint64 now)
{
    QStringList withheld;
    if (const qint64 joins = m_withheld[size_t(Kind::Join)])
        withheld << counted(joins, "join", "joins");
    if (const qint64 leaves = m_withheld[size_t(Kind::Leave)])
        withheld << counted(leaves, "leave", "leaves");
    if (const qint64 failures = m_withheld[size_t(Kind::PeerFailure)])
        withheld << counted(failures, "peer failure", "peer failures");
    m_windowStartMs = now;
    m_written.fill(0);
    m_withheld.fill(0);
    if (withheld.isEmpty())
        return;
    put(QStringLiteral("vardis-relay: %1 not logged in the last second (at most %2 of each a "
                       "second)\n")
            .arg(withheld.join(QLatin1String(", ")))
            .arg(LinesPerKindPerSecond)
            .toLocal8Bit());
}

void RelayLog::put(const QByteArray &line)
{
    if (!tellDropped() || !offer(line)) {
        ++m_dropped;
        schedule();
    }
}

bool RelayLog::tellDropped()
{
    if (m_dropped == 0)
        return true;
    const QByteArray note = QStringLiteral("vardis-relay: %1 could not be written and %2 dropped\n")
                                .arg(counted(m_dropped, "line", "lines"),
                                     QLatin1String(m_dropped == 1 ? "was" : "were"))
                                .toLocal8Bit();
    if (!offer(note))
        return false;
    m_dropped = 0;
    return true;
}

bool RelayLog::offer(const QByteArray &line)
{
    if (!finishUnfinished())
        return false;
    const qint64 written = writeSome(line.constData(), line.size());
    if (written <= 0)
        return false;
    if (written < line.size()) {
        m_unfinished = line.mid(written);
        schedule();
    }
    return true;
}

bool RelayLog::finishUnfinished()
{
    if (m_unfinished.isEmpty())
        return true;
    const qint64 written = writeSome(m_unfinished.constData(), m_unfinished.size());
    if (written > 0)
        m_unfinished.remove(0, written);
    return m_unfinished.isEmpty();
}

qint64 RelayLog::writeSome(const char *data, qsizetype size)
{
    for (;;) {
        ssize_t written = -1;
        switch (m_channel) {
        case Channel::Send:
            written = ::send(m_fd, data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        case Channel::WriteWhenReady: {
            pollfd ready{m_fd, POLLOUT, 0};
            if (::poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT))
                return -1;
            written = ::write(m_fd, data, size_t(size));
            break;
        }
        case Channel::Write:
            written = ::write(m_fd, data, size_t(size));
            break;
        }
        if (written >= 0 || errno != EINTR)
            return written;
    }
}

void RelayLog::catchUp()
{
    const qint64 now = nowMs();
    if (now - m_windowStartMs >= 1000)
        endWindow(now);
    finishUnfinished();
    tellDropped();
    schedule();
}

void RelayLog::schedule()
{
    const bool withheld =
        std::any_of(m_withheld.begin(), m_withheld.end(), [](qint64 count) { return count > 0; });
    int waitMs = -1;
    if (withheld)
        waitMs = int(std::clamp<qint64>(m_windowStartMs + 1000 - nowMs(), 0, 1000));
    if (!m_unfinished.isEmpty() || m_dropped > 0)
        waitMs = waitMs < 0 ? RetryMs : std::min(waitMs, RetryMs);
    if (waitMs < 0)
        m_later.stop();
    else if (!m_later.isActive() || m_later.remainingTime() > waitMs)
        m_later.start(waitMs);
}
