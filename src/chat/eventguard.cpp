#include "eventguard.h"

#include <QDebug>

void reportError(const ErrorReporter &reporter, const QString &message) noexcept
{
    // A reporter that fails must not turn one error into a crash.
    try {
        if (reporter) {
            reporter(message);
            return;
        }
    } catch (...) {
    }
    qWarning().noquote() << message;
}

QString withFullStop(const QString &message)
{
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}
