/*
 * Turns a failed socket call into one sentence for the log: reportText() picks plain wording for
 * the call, and cannotText() joins it with the system's reason and the failure's code.
 */
#include "relaywords.h"

#include <clocale>
#include <cstring>
#include <locale.h>

namespace {

// The system's reason in English whatever the locale, as an operator searches for it.
QString englishReason(const SocketFailure &failure)
{
    // Kept as it is when there is no system error number or the locale cannot be made.
    QString reason = failure.systemText;
    if (failure.systemError != 0) {
        if (const locale_t english = ::newlocale(LC_ALL_MASK, "C", locale_t(nullptr))) {
            reason = QString::fromLocal8Bit(::strerror_l(failure.systemError, english));
            ::freelocale(english);
        }
    }
    while (reason.endsWith(u'.'))
        reason.chop(1);
    // "Address already in use" becomes "address already in use" in mid-sentence; "I/O error" keeps
    // its capital, since its second character is no lower-case letter.
    if (reason.size() > 1 && reason.at(1).isLower())
        reason[0] = reason.at(0).toLower();
    return reason;
}

QString whatFailed(const QString &api)
{
    if (api == QLatin1String("accept"))
        return QStringLiteral("accept a connection");
    if (api == QLatin1String("socket"))
        return QStringLiteral("make a socket");
    if (api.startsWith(QLatin1String("epoll")))
        return QStringLiteral("watch a connection");
    if (api == QLatin1String("send"))
        return QStringLiteral("send to a connection");
    if (api == QLatin1String("recv"))
        return QStringLiteral("receive from a connection");
    return QStringLiteral("complete %1()").arg(api);
}

} // namespace

QString cannotText(const QString &what, const SocketFailure &failure)
{
    return QStringLiteral("cannot %1: %2 (%3)").arg(what, englishReason(failure)).arg(failure.code);
}

QString reportText(const ErrorReport &report)
{
    // Without a call or a code, the report's own message is all there is to tell.
    if (report.api.isEmpty() || report.failure.code == 0)
        return QStringLiteral("error: %1").arg(report.message);
    return cannotText(whatFailed(report.api), report.failure);
}
