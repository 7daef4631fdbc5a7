/*
 * Runs a Qt event loop on a single epoll descriptor. Each processEvents() sends posted events,
 * lets the before-wait hooks run, waits until an event or the next timer, delivers what came and
 * then fires due timers. The 64-bit data of an event tells its source: the wake-up number, a value
 * with SharedTag set for the sharing part, or a plain descriptor looked up in m_notifiers. Other
 * threads reach the loop through wakeUp() and interrupt(), which touch only the eventfd and the
 * atomic flag from there; the rest belongs to the loop's own thread.
 */
#include "epolldispatcher.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// The loop's own wake-up, which no notifier's descriptor and no shared descriptor can be.
constexpr quint64 wakeUpData = EpollEventDispatcher::SharedTag - 1;

// Events taken from the system per wait; more that are ready come with the next turn.
constexpr int eventsPerWait = 256;

// The monotonic clock does not jump when the system's time is set, so due times stay right.
qint64 nowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

constexpr qint64 nsPerMs = 1'000'000;

} // namespace

EpollEventDispatcher::EpollEventDispatcher()
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wakeUp = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = wakeUpData;
    if (m_epoll >= 0 && m_wakeUp >= 0 && ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeUp, &event) == 0)
        return;
    // Without its descriptors this loop cannot run: the program keeps Qt's own.
    if (m_epoll >= 0)
        ::close(m_epoll);
    if (m_wakeUp >= 0)
        ::close(m_wakeUp);
    // Makes isValid() false and keeps the destructor from closing the descriptors again.
    m_epoll = m_wakeUp = -1;
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    if (m_epoll >= 0)
        ::close(m_epoll);
    if (m_wakeUp >= 0)
        ::close(m_wakeUp);
}

void EpollEventDispatcher::connectNotify(const QMetaMethod &signal)
{
    // Set for good: the receivers cannot be counted from here (Qt may hold the object's lock),
    // and a signal emitted to nobody costs little where one not emitted would be lost.
    if (signal == QMetaMethod::fromSignal(&QAbstractEventDispatcher::awake))
        m_awakeReceived = true;
    else if (signal == QMetaMethod::fromSignal(&QAbstractEventDispatcher::aboutToBlock))
        m_aboutToBlockReceived = true;
}

// Null when the calling thread has no dispatcher or one of another kind.
EpollEventDispatcher *EpollEventDispatcher::current()
{
    return dynamic_cast<EpollEventDispatcher *>(QAbstractEventDispatcher::instance());
}

// There is one handler at a time: a new one replaces the last. The other part must take its
// descriptors out itself, as one left behind can still end waits after the sharing stops.
int EpollEventDispatcher::shareEpoll(SharedEvent handler)
{
    m_sharedEvent = std::move(handler);
    return m_epoll;
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    // Cleared first, so that an interrupt() from a posted event or a hook below still keeps this
    // turn from waiting. One made between turns loses its flag here, but its write to the eventfd
    // makes the wait return at once.
    m_interrupted.store(false);
    ++m_turn;
    if (m_awakeReceived)
        emit awake();
    QCoreApplication::sendPostedEvents();
    int timeoutMs = 0;
    if ((flags & QEventLoop::WaitForMoreEvents) && !m_interrupted.load()) {
        // What is emitted here may post events, start timers or ask for another turn at once:
        // the wait accounts for all three.
        m_waiting = true;
        m_wakeUpBeforeWait = false;
        if (m_beforeWait)
            m_beforeWait();
        if (m_aboutToBlockReceived)
            emit aboutToBlock();
        m_waiting = false;
        // An event posted by a hook calls wakeUp(), which on this thread sets m_wakeUpBeforeWait;
        // the turn then only polls, and the next one sends the event. The timeout is worked out
        // after the hooks so that it counts timers they started.
        const bool wait = !m_interrupted.load() && !m_wakeUpBeforeWait;
        timeoutMs = wait ? msUntilNextTimer(nowNs()) : 0;
    }
    // Timers come after the descriptors, so a timer that falls due during a handler fires in the
    // same turn. The loop's own wake-up counts as delivered too.
    int delivered = waitAndDeliver(timeoutMs, !(flags & QEventLoop::ExcludeSocketNotifiers));
    delivered += fireDueTimers();
    return delivered > 0;
}

int EpollEventDispatcher::waitAndDeliver(int timeoutMs, bool withSockets)
{
    if (m_epoll < 0)
        return 0;
    epoll_event events[eventsPerWait];
    const int count = ::epoll_wait(m_epoll, events, eventsPerWait, timeoutMs);
    // Counted up before use, so the number is not 0, which stands for no lone event. A handler
    // that runs a nested loop finds it 0 afterwards, as the inner wait clears it.
    if (count == 1)
        m_loneEventTurn = ++m_loneEvents;
    for (int i = 0; i < count; ++i)
        deliver(events[i], withSockets);
    m_loneEventTurn = 0;
    // A wait broken off by a signal returns -1, which counts as no events.
    return std::max(count, 0);
}

void EpollEventDispatcher::deliver(const epoll_event &event, bool withSockets)
{
    const quint64 data = event.data.u64;
    // Handled before the socket check: left unread, the eventfd would stay readable and no later
    // wait would block. One read sets its counter to 0, however many wake-ups were written.
    if (data == wakeUpData) {
        quint64 count = 0;
        [[maybe_unused]] const ssize_t taken = ::read(m_wakeUp, &count, sizeof(count));
        return;
    }
    // Nothing is lost for the notifiers: their descriptors are level-triggered, so what is still
    // ready is reported again by the next wait.
    if (!withSockets)
        return;
    // Data 7 is descriptor 7 with its notifiers, while SharedTag + 7 goes to the shared handler as
    // 7.
    if (data & SharedTag) {
        if (m_sharedEvent)
            m_sharedEvent(data & ~SharedTag, event.events);
        return;
    }
    const int fd = int(data);
    const quint32 happened = event.events;
    // The system reports these two without being asked. They go to both the read and the write
    // notifier, whose handler then meets the error in its next call: EPOLLIN with EPOLLHUP
    // activates the write notifier too, though EPOLLOUT is absent.
    const quint32 failed = EPOLLHUP | EPOLLERR;
    // A notifier's handler may end any notifier on this descriptor: look each up anew.
    for (QSocketNotifier *Watched::*type : {&Watched::read, &Watched::write, &Watched::exception}) {
        const auto found = m_notifiers.find(fd);
        if (found == m_notifiers.end())
            return;
        QSocketNotifier *notifier = found->second.*type;
        const quint32 wanted = type == &Watched::read    ? quint32(EPOLLIN) | failed
                               : type == &Watched::write ? quint32(EPOLLOUT) | failed
                                                         : quint32(EPOLLPRI);
        if (notifier && (happened & wanted)) {
            QEvent activated(QEvent::SockAct);
            QCoreApplication::sendEvent(notifier, &activated);
        }
    }
}

// A descriptor has one notifier of each type; a second of the same type takes the first one's
// place.
void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    Watched &watched = m_notifiers[int(notifier->socket())];
    switch (notifier->type()) {
    case QSocketNotifier::Read:
        watched.read = notifier;
        break;
    case QSocketNotifier::Write:
        watched.write = notifier;
        break;
    case QSocketNotifier::Exception:
        watched.exception = notifier;
        break;
    }
    updateInterest(int(notifier->socket()));
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const auto found = m_notifiers.find(fd);
    if (found == m_notifiers.end())
        return;
    for (QSocketNotifier **slot :
         {&found->second.read, &found->second.write, &found->second.exception}) {
        // Compared by pointer, so ending a notifier that was replaced leaves its successor in
        // place.
        if (*slot == notifier)
            *slot = nullptr;
    }
    updateInterest(fd);
}

// Brings the epoll in line with the notifiers in m_notifiers, so it must follow each change to
// them. The entry goes when its last notifier does, which is what deliver() relies on to stop.
void EpollEventDispatcher::updateInterest(int fd)
{
    const auto found = m_notifiers.find(fd);
    if (found == m_notifiers.end() || m_epoll < 0)
        return;
    const Watched &watched = found->second;
    epoll_event event{};
    event.events = (watched.read ? quint32(EPOLLIN) : 0u) |
                   (watched.write ? quint32(EPOLLOUT) : 0u) |
                   (watched.exception ? quint32(EPOLLPRI) : 0u);
    event.data.u64 = quint64(fd);
    if (event.events == 0) {
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        m_notifiers.erase(found);
        return;
    }
    // No record is kept of what the epoll holds: a change is tried first, and ENOENT means the
    // descriptor has yet to be added. This also covers a number that was closed and opened again.
    if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT &&
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        qWarning("EpollEventDispatcher: cannot watch descriptor %d (errno %d)", fd, errno);
    }
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                         QObject *object)
{
    // The interval is in milliseconds, the due time in nanoseconds of the monotonic clock. An
    // interval of 0 is due at once and so fires once a turn.
    m_timers.push_back({timerId, interval, timerType, object, nowNs() + interval * nsPerMs});
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    return std::erase_if(m_timers, [timerId](const Timer &timer) { return timer.id == timerId; }) >
           0;
}

bool EpollEventDispatcher::unregisterTimers(QObject *object)
{
    return std::erase_if(m_timers,
                         [object](const Timer &timer) { return timer.object == object; }) > 0;
}

QList<QAbstractEventDispatcher::TimerInfo>
EpollEventDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> timers;
    for (const Timer &timer : m_timers) {
        if (timer.object == object)
            timers.append(TimerInfo(timer.id, int(timer.intervalMs), timer.type));
    }
    return timers;
}

// The iterator holds only until m_timers next changes, so it must not be used after a handler has
// run.
std::vector<EpollEventDispatcher::Timer>::iterator EpollEventDispatcher::findTimer(int timerId)
{
    return std::find_if(m_timers.begin(), m_timers.end(),
                        [timerId](const Timer &timer) { return timer.id == timerId; });
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const auto found = findTimer(timerId);
    if (found == m_timers.end())
        return -1;
    // Rounded down, unlike the wait: with 1.9 ms left this gives 1. An overdue timer gives 0, and
    // -1 is kept for an unknown id.
    return int(std::max<qint64>(0, (found->dueNs - nowNs()) / nsPerMs));
}

int EpollEventDispatcher::msUntilNextTimer(qint64 nowNs) const
{
    // To epoll_wait, -1 means waiting without a limit.
    if (m_timers.empty())
        return -1;
    qint64 soonest = m_timers.front().dueNs;
    for (const Timer &timer : m_timers)
        soonest = std::min(soonest, timer.dueNs);
    // Rounded up: a wait that ends before the timer is due would only wait again.
    const qint64 waitNs = std::max<qint64>(0, soonest - nowNs);
    // Due in 1,200,000 ns gives (1,200,000 + 999,999) / 1,000,000 = 2 ms. The cap of a day keeps
    // the value within an int; a timer further off just costs an extra turn, which works out the
    // rest.
    return int(std::min<qint64>((waitNs + nsPerMs - 1) / nsPerMs, 24 * 3600 * 1000));
}

int EpollEventDispatcher::fireDueTimers()
{
    if (m_timers.empty())
        return 0;
    // One reading serves the whole pass, and the ids are gathered before any handler runs. A timer
    // that a handler starts waits for the next turn, so even an interval of 0 cannot keep the loop
    // in here.
    const qint64 now = nowNs();
    std::vector<int> due;
    for (const Timer &timer : m_timers) {
        if (timer.dueNs <= now)
            due.push_back(timer.id);
    }
    // A handler may stop, start or delete any timer: each is looked up again before it fires.
    int fired = 0;
    for (const int id : due) {
        const auto found = findTimer(id);
        // Due no longer when a nested loop in an earlier handler has already fired it, or when it
        // was started anew.
        if (found == m_timers.end() || found->dueNs > now)
            continue;
        // The next one follows the last, unless the loop fell a whole interval behind.
        found->dueNs += found->intervalMs * nsPerMs;
        // With an interval of 100 ms and a timer due at 1000, firing at 1030 sets 1100, so small
        // delays do not add up. Firing at 1250 finds 1100 already past and sets 1350: the missed
        // rounds are dropped, not made up in a burst.
        if (found->dueNs <= now)
            found->dueNs = now + found->intervalMs * nsPerMs;
        // Copied out before the send, as the handler may change m_timers and leave found invalid.
        // The new due time is already set by then, for a nested loop to see.
        QObject *object = found->object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        ++fired;
    }
    return fired;
}

void EpollEventDispatcher::wakeUp()
{
    // The thread is compared first, so m_waiting is read only on the loop's own thread and needs
    // no lock.
    if (thread() == QThread::currentThread() && m_waiting) {
        m_wakeUpBeforeWait = true;
        return;
    }
    const quint64 one = 1;
    // The eventfd stays readable until deliver() reads it, so a wake-up written just before the
    // wait still ends it.
    [[maybe_unused]] const ssize_t written = ::write(m_wakeUp, &one, sizeof(one));
}

void EpollEventDispatcher::interrupt()
{
    // The flag stops a turn that has yet to check it; the wake-up ends a wait that began after the
    // check. Setting the flag first leaves no gap between the two.
    m_interrupted.store(true);
    wakeUp();
}
