#pragma once

#include <QAbstractEventDispatcher>

#include <atomic>
#include <functional>
#include <unordered_map>
#include <vector>

class QSocketNotifier;
struct epoll_event;

// An event loop for a program without windows that waits in one epoll descriptor: the loop's
// own wake-ups, its socket notifiers and, through shareEpoll(), descriptors another part of the
// program adds itself. A turn then costs one wait where a general loop polls its descriptors
// and then that part's own epoll. Installed before the application is made.
class EpollEventDispatcher : public QAbstractEventDispatcher
{
public:
    // Told each event of a shared descriptor: the data it was added with, and what happened.
    using SharedEvent = std::function<void(quint64 data, quint32 events)>;

    EpollEventDispatcher();
    ~EpollEventDispatcher() override;

    // False when the system gave none of the descriptors it needs.
    bool isValid() const { return m_epoll >= 0; }
    // The running loop's, when it is one of these.
    static EpollEventDispatcher *current();

    // The loop's own epoll descriptor, for another part to add descriptors to with data below
    // SharedTag, or'ed with it; their events go to handler. A null handler ends the sharing.
    int shareEpoll(SharedEvent handler);
    static constexpr quint64 SharedTag = quint64(1) << 63;
    // While the loop delivers the only event its wait brought: a number of its own for each
    // such wait; otherwise 0.
    quint64 loneEventTurn() const { return m_loneEventTurn; }
    // A number of its own for each pass of processEvents, so that a part can decide something
    // once a turn rather than once an event.
    quint64 turn() const { return m_turn; }
    // Called just before each wait, as aboutToBlock is, for a part that runs every turn: a
    // signal with a receiver costs more than the rest of a quiet turn. It may post events,
    // start timers or ask for another turn at once, as aboutToBlock's receivers may.
    void setBeforeWait(std::function<void()> beforeWait) { m_beforeWait = std::move(beforeWait); }

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;
    // Asked on the loop's own thread from an aboutToBlock handler, it writes nothing: that
    // wait just does not block.
    void wakeUp() override;
    void interrupt() override;

protected:
    // The turn's two signals are emitted only once something has received them.
    void connectNotify(const QMetaMethod &signal) override;

private:
    struct Watched
    {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
        QSocketNotifier *exception = nullptr;
    };
    struct Timer
    {
        int id;
        qint64 intervalMs;
        Qt::TimerType type;
        QObject *object;
        qint64 dueNs;
    };

    // Returns how many events it delivered.
    int waitAndDeliver(int timeoutMs, bool withSockets);
    void deliver(const epoll_event &event, bool withSockets);
    void updateInterest(int fd);
    int msUntilNextTimer(qint64 nowNs) const;
    int fireDueTimers();
    std::vector<Timer>::iterator findTimer(int timerId);

    int m_epoll = -1;
    int m_wakeUp = -1;
    std::atomic<bool> m_interrupted{false};
    bool m_waiting = false; // from just before the wait until it starts
    std::function<void()> m_beforeWait;
    bool m_awakeReceived = false;
    bool m_aboutToBlockReceived = false;
    bool m_wakeUpBeforeWait = false;
    quint64 m_loneEventTurn = 0;
    quint64 m_turn = 0;
    quint64 m_loneEvents = 0;
    SharedEvent m_sharedEvent;
    std::unordered_map<int, Watched> m_notifiers;
    std::vector<Timer> m_timers;
};
