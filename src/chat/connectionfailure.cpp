#include "connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

void TCustomWinSocket::fail(ErrorEvent event, const SocketFailure &failure, const QString &api)
{
    // A failure is reported once: another one while its error event runs only stops the
    // socket, which closes when the first is done.
    if (m_failing) {
        watch(false, false);
        return;
    }
    // While the error event runs (it may show a modal dialog), a connection that failed to
    // send goes on being read if it reports to a handler of its own, and what is still
    // waiting is taken before it closes: nothing the far end sent before the failure is lost.
    const bool keepReading = event == ErrorEvent::Send && OnError && OnRead &&
                             m_state == State::Connected && !m_readStopped;
    const quint64 generation = m_generation;
    m_failure = failure;
    const int code = reportFailure(event, failure.code, keepReading);
    // The handler's dialog runs the loop; if the socket was reopened meanwhile, the new
    // attempt is not this failure's to close.
    if (generation == m_generation)
        closeFailed(keepReading);
    if (code == 0)
        return;
    // The handler may have changed the code it raises.
    const SocketFailure raised{code, failure.systemText,
                               code == failure.code ? failure.systemError : 0, failure.reason};
    if (api.isEmpty())
        throw ESocketError(asyncSocketMessage(code), raised, api);
    throw ESocketError(raised, api);
}

int TCustomWinSocket::reportFailure(ErrorEvent event, int code, bool keepReading)
{
    watch(keepReading, false);
    m_failing = true;
    if (OnError)
        OnError(this, event, code);
    return code;
}

void TCustomWinSocket::closeFailed(bool takeWaitingFirst)
{
    if (takeWaitingFirst) {
        const quint64 generation = m_generation;
        watch(false, false);
        takeWaiting();
        if (generation != m_generation)
            return;
    }
    const bool wasConnected = m_state == State::Connected;
    closeWithReset();
    if (wasConnected && OnDisconnect)
        OnDisconnect(this);
}

void TCustomWinSocket::takeWaiting()
{
    int waiting = 0;
    if (!OnRead || m_state != State::Connected || ::ioctl(m_fd, FIONREAD, &waiting) != 0)
        return;
    waiting += int(m_arrived.size());
    // Only what is waiting now: a far end that keeps sending cannot hold the close off.
    const quint64 generation = m_generation;
    while (waiting > 0 && generation == m_generation && m_state == State::Connected) {
        const qint64 before = m_takenBytes;
        runGuarded(m_reporter, [this] { OnRead(this); });
        const qint64 taken = m_takenBytes - before;
        if (taken <= 0)
            break;
        waiting -= int(taken);
    }
}

void TCustomWinSocket::failAsync(ErrorEvent event, int error)
{
    fail(event, SocketFailure::fromErrno(error), QString());
}

void TCustomWinSocket::closeWithReset()
{
    // A failed connection's unsent bytes are never delivered; kept, they would hold the
    // system's memory for as long as the far end keeps the connection open.
    if (m_fd >= 0) {
        const linger reset{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    Close();
}

void TCustomWinSocket::cutOff(const SocketFailure &failure)
{
    if (m_state == State::Connected)
        fail(ErrorEvent::Send, failure, QStringLiteral("send"));
}
