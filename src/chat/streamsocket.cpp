#include "streamsocket.h"

#include "socketerror.h"
#include "usertexts.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>

int newStreamSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw ESocketError(UserText::socketNotCreated.toString(), SocketFailure::fromErrno(errno),
                           QStringLiteral("socket"));
    }
    return fd;
}

sockaddr_in socketAddress(quint32 address, quint16 port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = htonl(address);
    return result;
}

QString addressText(quint32 address)
{
    const in_addr network{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &network, text, sizeof(text));
    return QString::fromLatin1(text);
}
