/*
 * Makes the chat's TCP sockets, non-blocking and closed on exec, with one that serves IPv6 and
 * IPv4 alike preferred where the caller leaves the family open, and reads back a socket's local
 * address.
 */
#include "streamsocket.h"

#include "socketerror.h"
#include "usertexts.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

int newStreamSocket(SocketAddress::Family family)
{
    const int domain = family == SocketAddress::Family::IPv6 ? AF_INET6 : AF_INET;
    const int fd = ::socket(domain, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw ESocketError(UserText::socketNotCreated.toString(), SocketFailure::fromErrno(errno),
                           QStringLiteral("socket"));
    }
    if (domain == AF_INET6) {
        // Whatever the machine's default: one socket for both families.
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    return fd;
}

int newStreamSocketOfEitherFamily()
{
    try {
        return newStreamSocket(SocketAddress::Family::IPv6);
    } catch (const ESocketError &error) {
        // EAFNOSUPPORT, a system without IPv6, is the one failure that leads to the IPv4 attempt
        // below. Others, such as running out of descriptors, go on to the caller.
        if (error.failure().systemError != EAFNOSUPPORT)
            throw;
    }
    return newStreamSocket(SocketAddress::Family::IPv4);
}

SocketAddress localAddressOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    // A negative descriptor or a failed call gives a default-constructed address, not an
    // exception.
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return {};
    return SocketAddress::fromSystem(reinterpret_cast<const sockaddr *>(&address), length);
}
