// The ceiling a relay gets on this machine: one thread, one epoll set, a queue per connection
// and one send per connection for everything a pass of the loop gathered for it. Like
// vardis-relay it sends every chunk to every connection, the sender's own included, and holds
// the senders back while a reader is behind, so figures of the two can be read side by side.
// It exists only for the benchmark.
//
//   epollrelay --port P

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t chunkBytes = 256 * 1024;
// A reader this far behind holds every sender back while it still takes bytes.
constexpr size_t holdBackBytes = 256 * 1024;
// A reader that took nothing for this long stops holding anyone back; past cutBytes it is cut.
constexpr long long stalledMs = 500;
constexpr size_t cutBytes = 1024 * 1024;

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Connection
{
    int fd = -1;
    std::string out;
    size_t offset = 0;
    bool dirty = false;
    bool watchingWrite = false;
    long long lastProgressMs = 0;

    size_t pending() const { return out.size() - offset; }
};

int epollFd = -1;
int listenFd = -1;
std::vector<Connection *> connections; // in order of acceptance
std::unordered_map<int, Connection *> byFd;
std::vector<Connection *> dirtyList;
bool paused = false;
bool anyBehind = false; // some queue passed holdBackBytes since the hold-back was last looked at

uint32_t interest(const Connection &connection)
{
    return (paused ? 0u : uint32_t(EPOLLIN)) | (connection.watchingWrite ? uint32_t(EPOLLOUT) : 0u);
}

void update(Connection &connection)
{
    epoll_event event{};
    event.events = interest(connection);
    event.data.fd = connection.fd;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, connection.fd, &event);
}

void drop(Connection *connection)
{
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, connection->fd, nullptr);
    ::close(connection->fd);
    byFd.erase(connection->fd);
    std::erase(connections, connection);
    std::erase(dirtyList, connection);
    delete connection;
}

// Returns false when the connection failed and was dropped.
bool flush(Connection &connection)
{
    while (connection.pending() > 0) {
        const ssize_t sent = ::send(connection.fd, connection.out.data() + connection.offset,
                                    connection.pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            if (errno == EINTR)
                continue;
            drop(&connection);
            return false;
        }
        connection.offset += size_t(sent);
        connection.lastProgressMs = nowMs();
    }
    if (connection.pending() == 0) {
        connection.out.clear();
        connection.offset = 0;
    } else if (connection.offset > connection.out.size() / 2) {
        connection.out.erase(0, connection.offset);
        connection.offset = 0;
    }
    if (connection.pending() > holdBackBytes)
        anyBehind = true;
    const bool wantWrite = connection.pending() > 0;
    if (wantWrite != connection.watchingWrite) {
        connection.watchingWrite = wantWrite;
        update(connection);
    }
    return true;
}

void relay(const char *data, size_t size)
{
    const long long now = nowMs();
    for (size_t i = connections.size(); i-- > 0;) {
        Connection &connection = *connections[i];
        if (connection.pending() == 0)
            connection.lastProgressMs = now;
        connection.out.append(data, size);
        if (!connection.dirty) {
            connection.dirty = true;
            dirtyList.push_back(&connection);
        }
    }
}

void accept()
{
    while (true) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        auto *connection = new Connection;
        connection->fd = fd;
        connection->lastProgressMs = nowMs();
        connections.push_back(connection);
        byFd[fd] = connection;
        epoll_event event{};
        event.events = interest(*connection);
        event.data.fd = fd;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
    }
}

// Returns the milliseconds until the hold-back must be looked at again, or -1.
int updateHoldBack()
{
    const long long now = nowMs();
    long long holdUntil = -1;
    anyBehind = false;
    for (size_t i = 0; i < connections.size();) {
        Connection *connection = connections[i];
        const bool stalled = now - connection->lastProgressMs >= stalledMs;
        if (stalled && connection->pending() > cutBytes) {
            drop(connection);
            continue;
        }
        if (connection->pending() > holdBackBytes) {
            anyBehind = true;
            holdUntil = std::max(holdUntil, connection->lastProgressMs + stalledMs);
        }
        ++i;
    }
    const bool hold = holdUntil > now;
    if (hold != paused) {
        paused = hold;
        for (Connection *connection : connections)
            update(*connection);
    }
    return hold ? int(holdUntil - now) : -1;
}

} // namespace

int main(int argc, char **argv)
{
    int port = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0)
            port = std::atoi(argv[i + 1]);
    }
    std::signal(SIGPIPE, SIG_IGN);
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        ::listen(listenFd, 128) != 0) {
        std::perror("epollrelay");
        return 1;
    }
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event listenEvent{};
    listenEvent.events = EPOLLIN;
    listenEvent.data.fd = listenFd;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &listenEvent);

    std::vector<char> buffer(chunkBytes);
    std::vector<epoll_event> events(1024);
    int timeoutMs = -1;
    while (true) {
        const int ready = ::epoll_wait(epollFd, events.data(), int(events.size()), timeoutMs);
        if (ready < 0 && errno != EINTR)
            return 1;
        for (int i = 0; i < ready; ++i) {
            const int fd = events[size_t(i)].data.fd;
            if (fd == listenFd) {
                accept();
                continue;
            }
            const auto found = byFd.find(fd);
            if (found == byFd.end())
                continue; // dropped earlier in this pass
            Connection *connection = found->second;
            if ((events[size_t(i)].events & EPOLLOUT) && !flush(*connection))
                continue;
            if (!(events[size_t(i)].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) || paused)
                continue;
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                drop(connection);
                continue;
            }
            if (got > 0)
                relay(buffer.data(), size_t(got));
        }
        // Everything this pass gathered for a connection leaves in one send.
        const std::vector<Connection *> dirty = std::move(dirtyList);
        dirtyList.clear();
        for (Connection *connection : dirty)
            connection->dirty = false;
        for (Connection *connection : dirty)
            flush(*connection); // drops only itself
        timeoutMs = anyBehind || paused ? updateHoldBack() : -1;
    }
}
