#include "streamsocket.h"

#include "socketerror.h"
#include "usertexts.h"

#include <sys/socket.h>

int newStreamSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw ESocketError(UserText::socketNotCreated.toString());
    return fd;
}
