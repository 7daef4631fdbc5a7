#include "epolldispatcher.h"
#include "relaylog.h"
#include "relayoptions.h"
#include "relayservice.h"
#include "stopsignals.h"

#include <QCoreApplication>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <sys/resource.h>

namespace {

// Every connection takes a descriptor: the relay may use as many as the system lets it, not
// only the customary soft limit of 1024 that select() once needed.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// One wait in one epoll descriptor per turn, for the loop and every connection alike.
void useEpollLoop()
{
    if (auto *loop = new EpollEventDispatcher; loop->isValid())
        QCoreApplication::setEventDispatcher(loop);
    else
        delete loop;
}

} // namespace

int main(int argc, char *argv[])
{
    // A reader of stderr or a peer that went away costs a log line or a connection, never the
    // relay.
    ::signal(SIGPIPE, SIG_IGN);
    useEpollLoop();
    raiseDescriptorLimit();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(VARDIS_VERSION));
    RelayLog log;
    RelayOptions options;
    if (const std::optional<int> exitCode = parseArguments(application.arguments(), options, log))
        return *exitCode;
    // Leaving main destroys the service: every connection closes, the newest first.
    RelayService service(options, log);
    const StopSignals stopSignals([&service](int signal) { service.stop(signal); });
    if (!stopSignals.isValid()) {
        log.write(QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return 1;
    }
    if (!service.listen())
        return 1;
    return application.exec();
}
