#include "eventguard.h"

#include <QDebug>

void reportError(const ErrorReporter &reporter, const ErrorReport &report) noexcept
{
    // A reporter that fails must not turn one error into a crash.
    try {
        if (reporter) {
            reporter(report);
            return;
        }
    } catch (...) {
    }
    qWarning().noquote() << report.message;
}

QString withFullStop(const QString &message)
{
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}
