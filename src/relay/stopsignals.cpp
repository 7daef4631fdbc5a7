#include "stopsignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Written by the signal handler, read by the loop; one pipe for the process, since a signal
// handler can reach nothing else. The byte written is the signal's number.
int signalPipe[2] = {-1, -1};

void onSignal(int signal)
{
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

void handleSignal(int signal)
{
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

} // namespace

StopSignals::StopSignals(Handler handler) : m_handler(std::move(handler))
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &StopSignals::onReadable);
    handleSignal(SIGINT);
    handleSignal(SIGTERM);
    struct sigaction hangup
    {
    };
    if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN)
        handleSignal(SIGHUP);
}

StopSignals::~StopSignals()
{
    // The handlers go first, so that none writes to a descriptor closed, or reused, after.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action
        {
        };
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == onSignal)
            ::signal(signal, SIG_DFL);
    }
    m_notifier.reset();
    for (int &end : signalPipe) {
        if (end >= 0)
            ::close(end);
        end = -1;
    }
}

void StopSignals::onReadable()
{
    char signal = 0;
    if (::read(signalPipe[0], &signal, 1) == 1)
        m_handler(signal);
}
