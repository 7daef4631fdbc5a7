#pragma once

#include <QAbstractEventDispatcher>

#include <atomic>
#include <functional>
#include <unordered_map>
#include <vector>

class QSocketNotifier;
struct epoll_event;

// An event loop for a program without windows that waits in one epoll descriptor: the loop's
// own wake-ups, its socket notifiers and, through chatSockets(), every chat socket. A turn with
// a line to relay then costs one wait where a general loop polls its descriptors and then the
// chat sockets' own epoll. Installed before the application is made.
class EpollEventDispatcher : public QAbstractEventDispatcher
{
public:
    // Told each chat socket event: the data the socket registered with, and what happened.
    using ChatSocketEvent = std::function<void(quint64 data, quint32 events)>;

    EpollEventDispatcher();
    ~EpollEventDispatcher() override;

    // False when the system gave none of the descriptors it needs.
    bool isValid() const { return m_epoll >= 0; }
    // The running loop's, when it is one of these.
    static EpollEventDispatcher *current();

    // The descriptor chat sockets are added to, with data below ChatSocketTag; events on them
    // go to the handler.
    int chatSockets(ChatSocketEvent handler);
    static constexpr quint64 ChatSocketTag = quint64(1) << 63;
    // Delivers what is ready now without waiting, chat sockets and notifiers alike.
    void deliverReady();
    // While the loop delivers the only event its wait brought: a number of its own for each
    // such wait; otherwise 0.
    quint64 loneEventTurn() const { return m_loneEventTurn; }

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;
    void wakeUp() override;
    void interrupt() override;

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
    int waitAndDeliver(int timeoutMs, bool withSockets, bool takeWakeUp);
    void deliver(const epoll_event &event, bool withSockets, bool takeWakeUp);
    void updateInterest(int fd);
    int msUntilNextTimer(qint64 nowNs) const;
    int fireDueTimers();
    std::vector<Timer>::iterator findTimer(int timerId);

    int m_epoll = -1;
    int m_wakeUp = -1;
    std::atomic<bool> m_interrupted{false};
    quint64 m_loneEventTurn = 0;
    quint64 m_loneEvents = 0;
    ChatSocketEvent m_chatSocketEvent;
    std::unordered_map<int, Watched> m_notifiers;
    std::vector<Timer> m_timers;
};
