#pragma once

#include <QString>

#include <stdexcept>

// The kinds of failure a socket reports through its error event.
enum class ErrorEvent { General, Send, Receive, Connect, Disconnect, Accept, Lookup };

// Why a socket gave up, where the number alone does not tell.
enum class FailureReason {
    System,         // the system's call failed
    StoppedReading, // the far end took too little for too long and was cut off
};

// A failure of the operating system's socket layer as the user sees it: the Windows Sockets
// number that every peer of the chat shows, and the system's own text for it.
struct SocketFailure
{
    int code = 0;
    QString systemText;
    // The system's own number behind code, 0 where the failure did not come with one.
    int systemError = 0;
    FailureReason reason = FailureReason::System;

    static SocketFailure fromErrno(int error);
    static SocketFailure fromLookup(int gaiError);
    // Told as the system's lack of buffers, which is what the far end sees of it.
    static SocketFailure stoppedReading();
    // A text handed to a connection that is not established.
    static SocketFailure notConnected();
};

class ESocketError : public std::runtime_error
{
public:
    explicit ESocketError(const QString &message);
    // A socket call that failed, told as socketApiMessage() words it.
    ESocketError(const SocketFailure &failure, const QString &api);
    // A text of its own, for a failure of the call named api.
    ESocketError(const QString &message, const SocketFailure &failure, const QString &api);
    const QString &message() const { return m_message; }
    // The failure behind the message and the call that failed; empty where there is none.
    const SocketFailure &failure() const { return m_failure; }
    const QString &api() const { return m_api; }

private:
    QString m_message;
    SocketFailure m_failure;
    QString m_api;
};

int winsockCode(int error);
int winsockLookupCode(int gaiError);

// "Windows ソケットエラー： <text> (<code>) [API '<call>']"
QString socketApiMessage(const SocketFailure &failure, const QString &api);
// "非同期ソケットエラー <code>", for a notification that carried an error.
QString asyncSocketMessage(int code);
