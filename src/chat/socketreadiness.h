#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <unordered_map>

class EpollEventDispatcher;
class QSocketNotifier;

// Readiness of the chat sockets from one epoll descriptor, which the event loop watches with a
// single notifier: the loop's own poll then costs the same with a thousand connections as with
// one, and a turn visits only the sockets that are ready. Level-triggered, like a notifier.
// Under an EpollEventDispatcher the sockets join the loop's own descriptor instead, and the
// loop's one wait tells them. The one unit that knows which kind of loop runs.
class SocketReadiness : public QObject
{
public:
    // Called for a socket that is ready to read (or closed, or failed) while read is wanted,
    // and to write (or failed) while write is wanted.
    using Ready = std::function<void(bool readable)>;

    // As much as one read takes at most.
    static constexpr int ReceiveBufferBytes = 1024 * 1024;

    // The loop's watcher, made with the first socket and ended with the application.
    static SocketReadiness &current();
    static SocketReadiness *existing();

    // A handle for the socket, which no later socket on the same number can be mistaken for.
    quint64 add(int fd, Ready ready);
    void want(quint64 id, bool read, bool write);
    // Before the descriptor closes.
    void remove(quint64 id);
    // While the loop delivers the only event its wait brought: a number of its own for each
    // such wait; 0 otherwise, and always under a loop that does not tell.
    quint64 loneEventTurn() const;
    // Where every read of the loop's sockets lands before it is copied out at its own size.
    char *receiveBuffer() { return m_receiveBuffer.get(); }

private:
    // Tells the sockets that are ready now.
    void dispatch();
    void handle(quint64 id, quint32 happened);
    bool canChange() const;

    explicit SocketReadiness(QObject *parent);
    ~SocketReadiness() override;

    struct Watched
    {
        int fd;
        bool read;
        bool write;
        Ready ready;
    };

    int m_epoll = -1;
    QSocketNotifier *m_notifier = nullptr;
    // The loop whose descriptor is shared, while it lasts.
    QPointer<EpollEventDispatcher> m_loop;
    bool m_sharesLoop = false;
    quint64 m_lastId = 0;
    std::unordered_map<quint64, Watched> m_watched;
    std::unique_ptr<char[]> m_receiveBuffer{new char[ReceiveBufferBytes]};
};
