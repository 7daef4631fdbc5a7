#include "socketreadiness.h"

#include "epolldispatcher.h"
#include "socketerror.h"
#include "usertexts.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

// The application's one watcher: every socket of the loop's thread shares its descriptor and
// its receive buffer, and the sockets have nothing else in common to own it.
QPointer<SocketReadiness> loopWatcher;

// Sockets looked at per notification; more that are ready keep the descriptor readable for the
// next turn.
constexpr int eventsPerTurn = 256;

quint32 interest(bool read, bool write)
{
    return (read ? quint32(EPOLLIN) : 0u) | (write ? quint32(EPOLLOUT) : 0u);
}

} // namespace

SocketReadiness &SocketReadiness::current()
{
    if (!loopWatcher)
        loopWatcher = new SocketReadiness(QCoreApplication::instance());
    return *loopWatcher;
}

SocketReadiness *SocketReadiness::existing()
{
    return loopWatcher;
}

SocketReadiness::SocketReadiness(QObject *parent) : QObject(parent)
{
    if (EpollEventDispatcher *loop = EpollEventDispatcher::current(); loop && loop->isValid()) {
        m_loop = loop;
        m_sharesLoop = true;
        m_epoll = loop->shareEpoll([this](quint64 id, quint32 happened) { handle(id, happened); });
        return;
    }
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) {
        throw ESocketError(UserText::socketNotCreated.toString(), SocketFailure::fromErrno(errno),
                           QStringLiteral("epoll_create1"));
    }
    m_notifier = new QSocketNotifier(m_epoll, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { dispatch(); });
}

SocketReadiness::~SocketReadiness()
{
    if (m_sharesLoop) {
        if (m_loop)
            m_loop->shareEpoll(nullptr);
        return;
    }
    m_notifier->setEnabled(false);
    ::close(m_epoll);
}

bool SocketReadiness::canChange() const
{
    // A shared descriptor went with its loop.
    return !m_sharesLoop || m_loop;
}

quint64 SocketReadiness::add(int fd, Ready ready)
{
    const quint64 id = ++m_lastId;
    m_watched.emplace(id, Watched{fd, false, false, std::move(ready)});
    return id;
}

void SocketReadiness::want(quint64 id, bool read, bool write)
{
    const auto found = m_watched.find(id);
    if (found == m_watched.end())
        return;
    Watched &watched = found->second;
    if (watched.read == read && watched.write == write)
        return;
    // A socket that wants nothing leaves the set: epoll tells a hang-up or an error whatever
    // was asked, and would wake the loop for it on every turn.
    const bool wasWatched = watched.read || watched.write;
    watched.read = read;
    watched.write = write;
    if (!canChange())
        return;
    epoll_event event{};
    event.events = interest(read, write);
    event.data.u64 = id | (m_sharesLoop ? EpollEventDispatcher::SharedTag : 0);
    const int operation = !read && !write ? EPOLL_CTL_DEL
                          : wasWatched    ? EPOLL_CTL_MOD
                                          : EPOLL_CTL_ADD;
    if (::epoll_ctl(m_epoll, operation, watched.fd, &event) != 0 && operation != EPOLL_CTL_DEL) {
        const int error = errno;
        watched.read = watched.write = false;
        throw ESocketError(SocketFailure::fromErrno(error), QStringLiteral("epoll_ctl"));
    }
}

void SocketReadiness::remove(quint64 id)
{
    const auto found = m_watched.find(id);
    if (found == m_watched.end())
        return;
    if ((found->second.read || found->second.write) && canChange())
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, found->second.fd, nullptr);
    m_watched.erase(found);
}

quint64 SocketReadiness::loneEventTurn() const
{
    return m_sharesLoop && m_loop ? m_loop->loneEventTurn() : 0;
}

void SocketReadiness::dispatch()
{
    epoll_event events[eventsPerTurn];
    const int count = ::epoll_wait(m_epoll, events, eventsPerTurn, 0);
    for (int i = 0; i < count; ++i)
        handle(events[i].data.u64, events[i].events);
}

void SocketReadiness::handle(quint64 id, quint32 happened)
{
    // Each handler may close, open or delete sockets, and run a dialog whose loop comes back
    // here: look the socket up again before each call, and ask it only what it still wants.
    for (const bool readable : {true, false}) {
        const auto found = m_watched.find(id);
        if (found == m_watched.end())
            return;
        const Watched &watched = found->second;
        const bool wants = readable ? watched.read : watched.write;
        const quint32 wanted =
            quint32(readable ? EPOLLIN : EPOLLOUT) | quint32(EPOLLHUP) | quint32(EPOLLERR);
        if (wants && (happened & wanted)) {
            const Ready ready = watched.ready;
            ready(readable);
        }
    }
}
