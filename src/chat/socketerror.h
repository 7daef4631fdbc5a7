#pragma once

#include <QString>

#include <stdexcept>

// The kinds of failure a socket reports through its error event.
enum class ErrorEvent { General, Send, Receive, Connect, Disconnect, Accept, Lookup };

// A failure of the operating system's socket layer as the user sees it: the Windows Sockets
// number that every peer of the chat shows, and the system's own text for it.
struct SocketFailure
{
    int code = 0;
    QString systemText;

    static SocketFailure fromErrno(int error);
    static SocketFailure fromLookup(int gaiError);
};

class ESocketError : public std::runtime_error
{
public:
    explicit ESocketError(const QString &message);
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

int winsockCode(int error);
int winsockLookupCode(int gaiError);

// "Windows ソケットエラー： <text> (<code>) [API '<call>']"
QString socketApiMessage(const SocketFailure &failure, const QString &api);
// "非同期ソケットエラー <code>", for a notification that carried an error.
QString asyncSocketMessage(int code);
