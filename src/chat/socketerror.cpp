/*
 * Describes failed socket calls and name lookups by Winsock's error numbers in place of the
 * system's own. The SocketFailure factories map a code through one of two tables and add the
 * system's text for it, trimmed; ESocketError joins these and the name of the call into the
 * message it carries. The errno itself travels along, since a caller such as the listening socket
 * decides by it and not by the mapped number.
 */
#include "socketerror.h"

#include "usertexts.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace {

struct CodePair
{
    int native;
    int winsock;
};

// Some errnos share a number, as EMFILE and ENFILE do, so a mapped code does not lead back to one
// errno. EAGAIN needs no entry: on Linux it equals EWOULDBLOCK.
constexpr CodePair errnoCodes[] = {
    {EINTR, 10004},       {EBADF, 10009},        {EACCES, 10013},      {EFAULT, 10014},
    {EINVAL, 10022},      {EMFILE, 10024},       {ENFILE, 10024},      {EWOULDBLOCK, 10035},
    {EINPROGRESS, 10036}, {EALREADY, 10037},     {ENOTSOCK, 10038},    {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},    {EPROTOTYPE, 10041},   {ENOPROTOOPT, 10042}, {EPROTONOSUPPORT, 10043},
    {EOPNOTSUPP, 10045},  {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},  {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},    {ENETUNREACH, 10051},  {ENETRESET, 10052},   {ECONNABORTED, 10053},
    {ECONNRESET, 10054},  {ENOBUFS, 10055},      {EISCONN, 10056},     {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},   {EPIPE, 10058},        {ETIMEDOUT, 10060},   {ECONNREFUSED, 10061},
    {EHOSTDOWN, 10064},   {EHOSTUNREACH, 10065},
};

constexpr CodePair lookupCodes[] = {
    {EAI_NONAME, 11001}, {EAI_AGAIN, 11002},      {EAI_FAIL, 11003},
    {EAI_NODATA, 11004}, {EAI_ADDRFAMILY, 11004}, {EAI_MEMORY, 10055},
};

template <std::size_t N> int lookUp(const CodePair (&table)[N], int native)
{
    for (const CodePair &pair : table) {
        if (pair.native == native)
            return pair.winsock;
    }
    // A code without an entry goes out unchanged: EPERM stays 1.
    return native;
}

// The system's texts end in a full stop or blanks in some locales; the message adds its own.
QString trimmedSystemText(const char *text)
{
    QString result = QString::fromLocal8Bit(text);
    qsizetype end = result.size();
    // Full stops, blanks and control characters go in any mix; a text of nothing else comes out
    // empty.
    while (end > 0 && (result.at(end - 1).unicode() <= 0x20 || result.at(end - 1) == u'.'))
        --end;
    result.truncate(end);
    return result;
}

} // namespace

SocketFailure SocketFailure::fromErrno(int error)
{
    return {winsockCode(error), trimmedSystemText(std::strerror(error)), error};
}

SocketFailure SocketFailure::stoppedReading()
{
    SocketFailure failure = fromErrno(ENOBUFS);
    // The code is the one a real ENOBUFS gets, 10055, so the reason is what tells the two apart.
    failure.reason = FailureReason::StoppedReading;
    return failure;
}

SocketFailure SocketFailure::notConnected()
{
    return fromErrno(ENOTCONN);
}

SocketFailure SocketFailure::fromLookup(int gaiError)
{
    // A lookup code is no errno, so none is passed on here.
    return {winsockLookupCode(gaiError), trimmedSystemText(gai_strerror(gaiError))};
}

ESocketError::ESocketError(const QString &message)
    : std::runtime_error(message.toStdString()), m_message(message)
{
}

// Composes the message once and delegates, so that what() and the kept QString hold the same text.
ESocketError::ESocketError(const SocketFailure &failure, const QString &api)
    : ESocketError(socketApiMessage(failure, api), failure, api)
{
}

ESocketError::ESocketError(const QString &message, const SocketFailure &failure, const QString &api)
    : std::runtime_error(message.toStdString()), m_message(message), m_failure(failure), m_api(api)
{
}

int winsockCode(int error)
{
    return lookUp(errnoCodes, error);
}

int winsockLookupCode(int gaiError)
{
    return lookUp(lookupCodes, gaiError);
}

QString socketApiMessage(const SocketFailure &failure, const QString &api)
{
    // One arg() call fills the places together, so a percent sign in the system's text is not
    // taken for another place.
    return UserText::socketApiError.toString().arg(failure.systemText,
                                                   QString::number(failure.code), api);
}

QString asyncSocketMessage(int code)
{
    return UserText::asyncSocketError.toString().arg(code);
}
