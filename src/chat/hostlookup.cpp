/*
 * Runs getaddrinfo_a in the background and brings its result back to the thread of the HostLookup.
 * start hands over a heap-allocated request, the resolver's thread writes to its eventfd, and the
 * notifier on that descriptor leads to onFinished, which collects the addresses and calls the
 * handler. The request belongs to both sides, so neither may touch it after letting go.
 */
#include "hostlookup.h"

#include <QSocketNotifier>

#include <atomic>
#include <cstring>
#include <netdb.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

struct LookupRequest
{
    QByteArray host;
    addrinfo hints{};
    gaicb block{};
    int eventFd = -1;
    // The resolver's thread and the owner each let go of the request once; the second frees it.
    // The resolver lets go only after its write, so the eventfd outlives it.
    std::atomic<bool> oneSideDone{false};

    ~LookupRequest()
    {
        if (block.ar_result)
            freeaddrinfo(block.ar_result);
        if (eventFd >= 0)
            ::close(eventFd);
    }
};

namespace {

void releaseSide(LookupRequest *request)
{
    // exchange returns the earlier value: the first side gets false and leaves the request, the
    // second gets true and frees it.
    if (request->oneSideDone.exchange(true))
        delete request;
}

void notifyFinished(sigval value)
{
    auto *request = static_cast<LookupRequest *>(value.sival_ptr);
    const eventfd_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(request->eventFd, &one, sizeof(one));
    releaseSide(request);
}

} // namespace

HostLookup::HostLookup(ErrorReporter reporter, QObject *parent)
    : QObject(parent), m_reporter(std::move(reporter))
{
}

HostLookup::~HostLookup()
{
    if (!m_request)
        return;
    // The notifier goes first, as either branch below may close the descriptor it watches.
    delete m_notifier;
    // The plain delete relies on a cancelled request never reaching notifyFinished; otherwise that
    // call may still come and needs the request.
    if (gai_cancel(&m_request->block) == EAI_CANCELED)
        delete m_request;
    else
        releaseSide(m_request);
}

int HostLookup::start(const QByteArray &host, Done done)
{
    auto *request = new LookupRequest;
    request->host = host;
    request->hints.ai_family = AF_UNSPEC;
    request->hints.ai_socktype = SOCK_STREAM;
    // The resolver reads the name and hints after start returned, so both point into the request,
    // not at the caller's data.
    request->block.ar_name = request->host.constData();
    request->block.ar_request = &request->hints;
    request->eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (request->eventFd < 0) {
        delete request;
        return EAI_SYSTEM;
    }
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = notifyFinished;
    event.sigev_value.sival_ptr = request;
    gaicb *list[] = {&request->block};
    const int error = getaddrinfo_a(GAI_NOWAIT, list, 1, &event);
    if (error != 0) {
        delete request;
        return error;
    }
    m_request = request;
    m_done = std::move(done);
    // A lookup that finished before this line is not missed: the eventfd stays readable until it
    // is read.
    m_notifier = new QSocketNotifier(request->eventFd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this,
            [this] { runGuarded(m_reporter, [this] { onFinished(); }); });
    return 0;
}

void HostLookup::abandon()
{
    if (m_notifier)
        m_notifier->setEnabled(false);
    m_done = nullptr;
}

void HostLookup::onFinished()
{
    // The eventfd is never read, so an enabled notifier would fire again on each turn of a nested
    // loop.
    m_notifier->setEnabled(false);
    int error = gai_error(&m_request->block);
    QList<SocketAddress> addresses;
    if (error == 0) {
        for (const addrinfo *entry = m_request->block.ar_result; entry; entry = entry->ai_next) {
            const SocketAddress address =
                SocketAddress::fromSystem(entry->ai_addr, entry->ai_addrlen).withPort(0);
            if (!address.isNull() && !addresses.contains(address))
                addresses.append(address);
        }
        // Success with no usable entry becomes an error, so the handler never gets 0 with an empty
        // list.
        if (addresses.isEmpty())
            error = EAI_NODATA;
    }
    // Deleted later because its own activated signal is still being delivered.
    m_notifier->deleteLater();
    m_notifier = nullptr;
    // Only now, with the addresses copied out, may the result list be freed.
    releaseSide(m_request);
    m_request = nullptr;
    Done done = std::move(m_done);
    done(error, addresses);
}
