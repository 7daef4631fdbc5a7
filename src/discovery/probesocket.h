#pragma once

#include <sys/socket.h>

class QObject;
class QSocketNotifier;

// A non-blocking stream socket being connected and its notifiers, for a probe that asks a peer
// something without holding up the loop. The notifiers belong to the owner given and go, off
// before the descriptor is closed, with close().
class ProbeSocket
{
public:
    explicit ProbeSocket(QObject *owner) : m_owner(owner) {}
    ~ProbeSocket() { close(); }
    ProbeSocket(const ProbeSocket &) = delete;
    ProbeSocket &operator=(const ProbeSocket &) = delete;

    // A socket of the address's family, connecting; false when that failed at once.
    bool connectTo(const sockaddr *address, socklen_t length);
    int descriptor() const { return m_fd; }
    // Made on first use.
    QSocketNotifier *writeNotifier();
    QSocketNotifier *readNotifier();
    void close();

private:
    QObject *m_owner;
    int m_fd = -1;
    QSocketNotifier *m_writeNotifier = nullptr;
    QSocketNotifier *m_readNotifier = nullptr;
};
