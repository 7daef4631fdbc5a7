// The ceiling a relay gets on this machine: one thread, one epoll set, 1 MiB reads, a queue per
// connection and one send per connection for everything a round of the loop gathered for it.
// Like vardis-relay it sends every chunk to every connection, the sender's own included. Nobody
// waits for a slow reader: its queue takes what it cannot send yet, and a connection whose
// queue passes cutBytes is cut, as an IRC server drops a client past its send queue's limit. It
// exists only for the benchmark.
//
//   epollrelay --port P

#include <cerrno>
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

constexpr size_t chunkBytes = 1024 * 1024;
// The same bound as vardis-relay's for one connection's queue.
constexpr size_t cutBytes = 16 * 1024 * 1024;

struct Connection
{
    int fd = -1;
    std::string out;
    size_t offset = 0;
    bool dirty = false;
    bool watchingWrite = false;

    size_t pending() const { return out.size() - offset; }
};

int epollFd = -1;
int listenFd = -1;
std::vector<Connection *> connections; // in order of acceptance
std::unordered_map<int, Connection *> byFd;
std::vector<Connection *> dirtyList;
std::vector<Connection *> doomed; // cut or failed this round, dropped at its end

void watch(Connection &connection, bool write)
{
    if (write == connection.watchingWrite)
        return;
    connection.watchingWrite = write;
    epoll_event event{};
    event.events = EPOLLIN | (write ? uint32_t(EPOLLOUT) : 0u);
    event.data.fd = connection.fd;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, connection.fd, &event);
}

void doom(Connection *connection)
{
    if (connection->fd < 0)
        return;
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, connection->fd, nullptr);
    ::close(connection->fd);
    byFd.erase(connection->fd);
    connection->fd = -1;
    doomed.push_back(connection);
}

void dropDoomed()
{
    for (Connection *connection : doomed) {
        std::erase(connections, connection);
        std::erase(dirtyList, connection);
        delete connection;
    }
    doomed.clear();
}

// One send of everything queued.
void flush(Connection &connection)
{
    if (connection.fd < 0 || connection.pending() == 0)
        return;
    const ssize_t sent = ::send(connection.fd, connection.out.data() + connection.offset,
                                connection.pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        doom(&connection);
        return;
    }
    if (sent > 0)
        connection.offset += size_t(sent);
    if (connection.pending() == 0) {
        connection.out.clear();
        connection.offset = 0;
    } else if (connection.offset > connection.out.size() / 2) {
        connection.out.erase(0, connection.offset);
        connection.offset = 0;
    }
    watch(connection, connection.pending() > 0);
}

void relay(const char *data, size_t size)
{
    for (size_t i = connections.size(); i-- > 0;) {
        Connection &connection = *connections[i];
        if (connection.fd < 0)
            continue;
        if (connection.pending() + size > cutBytes) {
            doom(&connection);
            continue;
        }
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
        connections.push_back(connection);
        byFd[fd] = connection;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
    }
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
    while (true) {
        const int ready = ::epoll_wait(epollFd, events.data(), int(events.size()), -1);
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
                continue; // cut earlier in this round
            Connection *connection = found->second;
            const uint32_t happened = events[size_t(i)].events;
            // Writable: its queue joins this round's sends.
            if ((happened & EPOLLOUT) && !connection->dirty) {
                connection->dirty = true;
                dirtyList.push_back(connection);
            }
            if (!(happened & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                continue;
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                doom(connection);
                continue;
            }
            if (got > 0)
                relay(buffer.data(), size_t(got));
        }
        // Everything this round gathered for a connection leaves in one send.
        for (Connection *connection : dirtyList) {
            connection->dirty = false;
            flush(*connection);
        }
        dirtyList.clear();
        dropDoomed();
    }
}
